// The serial port object: owns one numbered port, writes frames, collects what comes back on
// a lent 50 ms poll timer and announces the end of a reply after EndSilence ms of silence.
#pragma once

#include "clock.h"
#include "codec.h"
#include "event.h"
#include "sio.h"
#include "timer.h"

#include <cstdint>
#include <vector>

class cComm {
public:
    static constexpr int kReadBufSize = 1024;
    static constexpr int kRecvBufSize = 20480;
    static constexpr int kPollInterval = 50;

    explicit cComm(Sio& sio, TickSource tickCount = SystemTickCount);
    ~cComm();
    cComm(const cComm&) = delete;
    cComm& operator=(const cComm&) = delete;

    // Takes the owner's timer for polling; it stays disabled until a port opens.
    void InitObject(Timer& oFrmTimer);
    // Ports 1..100 that open, ascending; the list keeps 100 entries. Returns how many.
    std::int32_t GetComPortList(std::vector<std::int32_t>& outComPortList);
    // 0 opened, 1 open or configuration failed, 2 already open, 3 a rate a PC's port cannot
    // be set to. StopBit 0 is one stop bit, 1 two; Parity 0 none, 1 odd, 2 even (the module's
    // parity codes), as the window's lists order them; another number keeps the setting
    // before.
    std::int32_t OpenComm(std::int32_t ComPort, std::int32_t Baudrate, std::int32_t StopBit, std::int32_t Parity);
    void CloseComm();
    // Writes a frame; false when the port library refused it (the link is then lost).
    bool SendData(const Bytes& arrData);
    // Forgets whatever was collected or is waiting at the port, so it cannot be glued in
    // front of the next reply.
    void DiscardInput();
    // The bytes collected since the last call; one byte when none were.
    Bytes GetData();

    bool PortOpen() const { return m_portOpen; }
    // After OpenComm returned 1: whether the port opened and then refused its configuration
    // (the line settings), rather than not opening at all.
    bool RefusedConfiguration() const { return m_refusedConfiguration; }
    std::int32_t DataLen() const { return m_dataLen; }

    Event<> OnComm;
    Event<const Bytes&> OnSend;
    // The open port failed under the object (a device pulled out, the far end gone): the
    // port has been closed. Raised once per loss.
    Event<> OnLost;

    std::uint32_t EndSilence = 100;

    // The settings record, read-only, for the window and for tests.
    std::int32_t PortNo() const { return m_portNo; }
    const kv31::PortLine& Line() const { return m_line; }
    std::int32_t BaudCode() const { return BaudCodeOf(m_line.rate); }
    std::int32_t ModeWord() const { return SioModeOf(m_line); }
    std::int32_t ParityCode() const { return ModeWord() & SioMode::PARITY_MASK; }
    std::int32_t StopBitsCode() const { return ModeWord() & SioMode::STOP_MASK; }
    std::int32_t FlowWord() const { return (m_hardwareFlow == 1 ? 3 : 0) | (m_softwareFlow == 1 ? 12 : 0); }

private:
    bool ConfigurePort();
    void PollTick();
    void LoseLink();

    Sio& m_sio;
    TickSource m_tickCount;
    Timer* m_timer = nullptr;
    Event<>::Id m_tickConnection = 0;

    std::vector<std::uint8_t> m_readBuf;
    std::uint32_t m_lastRecvTick = 0;
    bool m_idle = true;
    std::vector<std::uint8_t> m_recvBuf;
    std::int32_t m_dataLen = 0;

    bool m_portOpen = false;
    bool m_refusedConfiguration = false;
    std::int32_t m_portNo = 1;
    kv31::PortLine m_line;
    std::int16_t m_hardwareFlow = 0;
    std::int16_t m_softwareFlow = 0;
    std::int16_t m_dtrState = 1;
    std::int16_t m_rtsState = 1;
};

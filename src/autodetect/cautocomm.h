// Finds the port and rate at which a module answers: borrows the owner's port object and
// timer, and tries ports 1 to 16 and a list of rates, one try per timer step, with a probe
// request given by the owner. Progress and result are raised as events, synchronously.
#pragma once

#include "ccomm.h"
#include "codec.h"
#include "event.h"
#include "timer.h"

#include <cstdint>
#include <functional>
#include <vector>

class cAutoComm {
public:
    enum State : std::int32_t { NotStarted = 0, NextTry = 1, AwaitReply = 2, ReplyArrived = 3 };
    static constexpr std::int32_t kLastPort = 16;
    static constexpr int kFirstWait = 300;   // before the first try, and after a reply event
    static constexpr int kBetweenTries = 10;
    static constexpr int kWaitFloor = 100;
    // Rates tried, in this order: every rate of the module and the PC's slow ones.
    static constexpr const char* kDetectRates = "300,600,1200,2400,4800,9600,19200,38400,43000,56000,57600,115200";

    // processEvents lets the user interface run its pending events in the middle of a tick.
    explicit cAutoComm(std::function<void()> processEvents = {});
    ~cAutoComm();
    cAutoComm(const cAutoComm&) = delete;
    cAutoComm& operator=(const cAutoComm&) = delete;

    void InitComm(cComm& oFrmComm, Timer& oFrmTimer, const Bytes& arrSendBuff);
    void StartAutoDetect();
    // Stops handling the borrowed events; the lender keeps its port and timer as they are.
    void Release();

    std::int32_t ComPort() const { return m_comPort; }
    // The rate of the current try; 0 before the first try of a port.
    std::int32_t Baudrate() const;
    std::int32_t DetectState() const { return m_state; }
    // The wait after the probe at a rate: long enough for the reply to cross the line and for
    // the port object to announce it, and never shorter than 4.5 times the probe's own time.
    int ReplyWait(std::int32_t rate) const;

    Event<Bytes&, bool&> RecvData;                      // outData, isContinue
    Event<std::int32_t, std::int32_t> StartDetect;      // CurCommPort, CurBaudrate
    Event<std::int32_t, std::int32_t, bool> EndDetect;  // CurCommPort, CurBaudrate, isOK
    Event<> AllOK;

private:
    void OnComm();
    void Tick();
    void TickNextTry();
    void TickAwaitReply();
    void TickReplyArrived();
    void Rearm(int ms);
    template <typename F>
    static void Guarded(F&& step)
    {
        try {
            step();
        } catch (...) {
        }
    }

    std::function<void()> m_processEvents;
    cComm* oComm = nullptr;
    Timer* oTimer = nullptr;
    Event<>::Id m_commConnection = 0;
    Event<>::Id m_timerConnection = 0;
    bool m_inTick = false;

    std::int32_t m_state = NotStarted;
    std::vector<std::int32_t> BaudRates;
    std::int32_t m_comPort = 0;
    std::int32_t BaudIndex = -1;
    Bytes ProbeFrame;
    Bytes ReceivedBytes;
    bool isContinue = false;
};

#include "cautocomm.h"

#include "line_settings.h"
#include "numbers.h"

#include <algorithm>
#include <cmath>

cAutoComm::cAutoComm(std::function<void()> processEvents)
    : m_processEvents(std::move(processEvents))
    , BaudRates(initArr_Long(kDetectRates).value_or(std::vector<std::int32_t>{}))
{
}

cAutoComm::~cAutoComm()
{
    Release();
}

void cAutoComm::Release()
{
    if (oComm)
        oComm->OnComm.Disconnect(m_commConnection);
    if (oTimer)
        oTimer->Ticked.Disconnect(m_timerConnection);
    oComm = nullptr;
    oTimer = nullptr;
}

void cAutoComm::InitComm(cComm& oFrmComm, Timer& oFrmTimer, const Bytes& arrSendBuff)
{
    Release();
    Guarded([&] { oFrmComm.CloseComm(); });
    Guarded([&] {
        oFrmTimer.SetEnabled(false);
        oFrmTimer.SetInterval(kFirstWait);
    });
    oComm = &oFrmComm;
    oTimer = &oFrmTimer;
    m_commConnection = oComm->OnComm.Connect([this] { OnComm(); });
    m_timerConnection = oTimer->Ticked.Connect([this] { Tick(); });
    ProbeFrame = arrSendBuff;
    m_state = NotStarted;
    m_comPort = 0;
    BaudIndex = -1;
}

void cAutoComm::StartAutoDetect()
{
    if (!oTimer)
        return;
    m_state = NextTry;
    m_comPort = 0;
    BaudIndex = -1;
    oTimer->SetEnabled(true);
}

std::int32_t cAutoComm::Baudrate() const
{
    // Before the first try of a port there is no current rate.
    if (BaudIndex < 0 || static_cast<std::size_t>(BaudIndex) >= BaudRates.size())
        return 0;
    return BaudRates[static_cast<std::size_t>(BaudIndex)];
}

int cAutoComm::ReplyWait(std::int32_t rate) const
{
    if (rate <= 0)
        return kWaitFloor;
    const double probeBits = static_cast<double>(ProbeFrame.size()) * 10;
    const double computed = RoundHalfEven(probeBits / rate * 4.5 * 1000);
    // A read request is answered with 5 bytes and two per register; anything else is echoed.
    std::size_t replyBytes = ProbeFrame.size();
    if (ProbeFrame.size() == 8 && (ProbeFrame[1] == 0x03 || ProbeFrame[1] == 0x04))
        replyBytes = 5 + 2 * static_cast<std::size_t>(ProbeFrame[4] << 8 | ProbeFrame[5]);
    // Worst-case characters of 11 bits, both ways; then the port object's line silence and up
    // to two polls before it announces the reply; then a margin for the module's turnaround.
    const double wire = static_cast<double>(kv31::LineTime(rate, static_cast<std::int64_t>(ProbeFrame.size() + replyBytes)).count()) / 1e6;
    const double announce = static_cast<double>(oComm ? oComm->EndSilence : 100) + 2 * cComm::kPollInterval;
    const double needed = std::ceil(wire + announce + 50);
    return static_cast<int>(std::max({computed, needed, static_cast<double>(kWaitFloor)}));
}

void cAutoComm::Rearm(int ms)
{
    oTimer->SetEnabled(false);
    oTimer->SetInterval(ms);
    oTimer->SetEnabled(true);
}

void cAutoComm::OnComm()
{
    Rearm(kFirstWait);
    m_state = ReplyArrived;
}

void cAutoComm::Tick()
{
    // Pending events that run inside a tick must not start another one.
    if (m_inTick || !oTimer)
        return;
    m_inTick = true;
    Guarded([&] { oTimer->SetEnabled(false); });
    switch (m_state) {
    case NextTry: TickNextTry(); break;
    case AwaitReply: TickAwaitReply(); break;
    case ReplyArrived: TickReplyArrived(); break;
    default: break;
    }
    m_inTick = false;
}

void cAutoComm::TickNextTry()
{
    const auto last = static_cast<std::int32_t>(BaudRates.size()) - 1;
    if (BaudIndex == last || m_comPort == 0) {
        BaudIndex = -1;
        ++m_comPort;
        if (m_comPort > kLastPort) {
            AllOK.Raise();
            return;
        }
    }
    ++BaudIndex;
    const std::int32_t port = m_comPort;
    const std::int32_t rate = Baudrate();
    StartDetect.Raise(port, rate);

    std::int32_t opened = 1;
    Guarded([&] { oComm->CloseComm(); });
    Guarded([&] {
        if (m_processEvents)
            m_processEvents();
    });
    Guarded([&] { opened = oComm->OpenComm(port, rate, 0, 0); });

    if (oComm->PortOpen()) {
        oComm->SendData(ProbeFrame);
        if (m_processEvents)
            m_processEvents();
        m_state = AwaitReply;
        oTimer->SetEnabled(false);
        oTimer->SetInterval(ReplyWait(rate));
        oTimer->SetEnabled(true);
        return;
    }
    EndDetect.Raise(port, rate, false);
    // A rate the port object cannot use skips only that rate; a port that does not exist or
    // is in use is left with its remaining rates.
    if (opened != 3)
        BaudIndex = last;
    Rearm(kBetweenTries);
    m_state = NextTry;
}

void cAutoComm::TickAwaitReply()
{
    Guarded([&] { oComm->CloseComm(); });
    Rearm(kBetweenTries);
    m_state = NextTry;
    EndDetect.Raise(m_comPort, Baudrate(), false);
}

void cAutoComm::TickReplyArrived()
{
    Guarded([&] { ReceivedBytes = oComm->GetData(); });
    isContinue = false;
    Guarded([&] { oComm->CloseComm(); });
    RecvData.Raise(ReceivedBytes, isContinue);
    EndDetect.Raise(m_comPort, Baudrate(), true);
    if (isContinue) {
        Rearm(kBetweenTries);
        m_state = NextTry;
    } else {
        AllOK.Raise();
    }
}

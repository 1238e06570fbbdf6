#include "reply_cycle.h"

#include "rtu.h"

#include "codec.h"
#include "numbers.h"

ReplyCycle::ReplyCycle(cComm& comm, Timer& timer1, IForm& form, Messages& messages)
    : m_comm(comm)
    , m_timer1(timer1)
    , m_form(form)
    , m_messages(messages)
{
    m_timer1.SetEnabled(false);
    m_timer1.SetInterval(kReplyWait);
    m_commConnection = m_comm.OnComm.Connect([this] { OnComm(); });
    m_timerConnection = m_timer1.Ticked.Connect([this] { Timer1Tick(); });
}

ReplyCycle::~ReplyCycle()
{
    m_comm.OnComm.Disconnect(m_commConnection);
    m_timer1.Ticked.Disconnect(m_timerConnection);
}

void ReplyCycle::Register(std::int32_t code, Decoder decoder)
{
    m_decoders[code] = std::move(decoder);
}

bool ReplyCycle::SendCommand(const std::string& text)
{
    std::optional<Bytes> frame = GetByteArrForHexString(text, " ");
    if (!frame || frame->size() > modbus::kRtuMaxBytes - 2) {
        m_messages.Show("命令格式错误!", MsgIcon::Warning);
        return false;
    }
    // A request the module's functions know is checked against its reply; any other text is
    // sent as it stands.
    std::optional<InFlight> inFlight;
    if (frame->size() >= 2) {
        const modbus::Pdu pdu{(*frame)[1], Bytes(frame->begin() + 2, frame->end())};
        if (const std::optional<kv31::Request> request = kv31::ParseRequest(pdu))
            inFlight = InFlight{(*frame)[0], *request, PendingCommand};
    }
    modbus::AppendCrc(*frame);
    return SendFrame(*frame, inFlight);
}

bool ReplyCycle::Send(const kv31::Request& request)
{
    const std::optional<double> address = ParseDecimal(m_form.Text("Slaveaddr"));
    const std::optional<std::uint8_t> station = address ? LowByte(*address) : std::nullopt;
    if (!station) {
        m_messages.Show("站地址必须是数字!");
        return false;
    }
    return SendFrame(kv31::RequestFrame(*station, request), InFlight{*station, request, PendingCommand});
}

bool ReplyCycle::SendFrame(const Bytes& frame, std::optional<InFlight> inFlight)
{
    if (!m_comm.PortOpen()) {
        m_messages.Show("串口未打开!", MsgIcon::Information);
        return false;
    }
    // Whatever arrived before this request is not part of its reply.
    m_comm.DiscardInput();
    if (PendingCommand != kv31::pending::None)
        m_timer1.SetEnabled(false);
    if (!m_comm.SendData(frame))
        return false; // the port object reports the lost link itself
    m_inFlight = std::move(inFlight);
    m_lastSent = frame;
    if (AllowMonitor)
        AppendMonitor(WithMeaning(kSentLabel + std::string("\r\n") + GetHEXString(frame), frame, {}));
    return true;
}

void ReplyCycle::Notify(const std::string& text)
{
    if (m_notifying)
        return;
    m_notifying = true;
    m_messages.Show(text);
    m_notifying = false;
}

void ReplyCycle::AppendMonitor(const std::string& entry)
{
    const std::string added = (OnEntry ? OnEntry(entry) : entry) + "\r\n";
    m_monitor += added;
    m_entryLengths.push_back(added.size());
    if (m_monitor.size() > kMonitorCap) {
        // Keep the newest whole entries that fit in half the cap (the newest one alone when it
        // is longer but within the cap).
        std::size_t cut = 0;
        while (!m_entryLengths.empty() && m_monitor.size() - cut > kMonitorCap / 2
               && (m_entryLengths.size() > 1 || m_monitor.size() - cut > kMonitorCap)) {
            cut += m_entryLengths.front();
            m_entryLengths.pop_front();
        }
        m_monitor.erase(0, cut);
        MonitorReplaced.Raise(m_monitor);
        return;
    }
    MonitorAppended.Raise(added);
}

void ReplyCycle::ClearMonitor()
{
    ResetMonitor(" ");
}

void ReplyCycle::ResetMonitor(const std::string& text)
{
    m_monitor = text;
    m_entryLengths.assign(1, text.size());
    MonitorReplaced.Raise(m_monitor);
}

void ReplyCycle::byte_to_Integer(float& Nums, std::uint8_t a, std::uint8_t B)
{
    Scratch = SignedWord(a, B);
    Nums = static_cast<float>(Scratch);
}

void ReplyCycle::OnComm()
{
    if (PendingCommand == kv31::pending::None)
        return;
    // Restart the wait, so the reply is handled 300 ms after the latest burst.
    m_timer1.SetEnabled(false);
    m_timer1.SetEnabled(true);
}

void ReplyCycle::Timer1Tick()
{
    // While the port is lent to the auto-detection the timer is the engine's to set.
    if (PendingCommand == kv31::pending::None)
        return;
    m_timer1.SetEnabled(false);
    ProcessReply();
}

void ReplyCycle::ProcessReply()
{
    if (PendingCommand == kv31::pending::None)
        return;
    ReplyFrame = m_comm.GetData();
    if (ReplyFrame.size() < 2)
        return;
    if (ReplyFrame.size() > 32767 || !CheckCRC(ReplyFrame, static_cast<std::int16_t>(ReplyFrame.size())))
        return;
    // Only a reply to the request in flight, still awaited under the code it was sent with,
    // reaches a decoder; anything else (another station, a late reply of another shape, an
    // exception) is logged and nothing more.
    const Bytes frame = ReplyFrame;
    const bool answers = m_inFlight && m_inFlight->code == PendingCommand
        && kv31::CheckReply(m_inFlight->station, m_inFlight->request, frame) == modbus::ReplyVerdict::Accepted;
    const auto it = m_decoders.find(PendingCommand);
    if (answers && it != m_decoders.end()) {
        try {
            it->second(Reply(frame));
        } catch (const Reply::Short&) {
            // A decoder step that was not guarded; the frame is still logged.
        }
    }
    if (AllowMonitor)
        AppendMonitor(WithMeaning(kReceivedLabel + std::string("\r\n") + GetHEXString(frame), m_lastSent, frame));
}

std::string ReplyCycle::WithMeaning(std::string entry, const Bytes& request, const Bytes& reply) const
{
    if (!Explain)
        return entry;
    const std::string meaning = Explain(request, reply);
    return meaning.empty() ? entry : entry + "\r\n" + meaning;
}

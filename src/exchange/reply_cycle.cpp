#include "reply_cycle.h"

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
    if (!frame || frame->size() > 32765) {
        m_messages.Show("命令格式错误!", MsgIcon::Warning);
        return false;
    }
    frame->push_back(0);
    frame->push_back(0);
    const auto n = static_cast<std::int16_t>(frame->size() - 2);
    GetCRC(*frame, n, (*frame)[frame->size() - 2], (*frame)[frame->size() - 1]);
    if (!m_comm.PortOpen()) {
        m_messages.Show("串口未打开!", MsgIcon::Information);
        return false;
    }
    m_comm.SendData(*frame);
    if (AllowMonitor)
        AppendMonitor("发送: \r\n" + GetHEXString(*frame));
    return true;
}

bool ReplyCycle::SendRequest(const std::string& rest)
{
    const std::optional<double> address = ParseDecimal(m_form.Text("Slaveaddr"));
    const std::optional<std::string> hex = address ? TwoDigitHex(*address) : std::nullopt;
    if (!hex) {
        m_messages.Show("站地址必须是数字!");
        return false;
    }
    return SendCommand(*hex + rest);
}

void ReplyCycle::AppendMonitor(const std::string& entry)
{
    const std::string added = entry + "\r\n";
    m_monitor += added;
    MonitorAppended.Raise(added);
}

void ReplyCycle::ClearMonitor()
{
    m_monitor = " ";
    MonitorReplaced.Raise(m_monitor);
}

void ReplyCycle::byte_to_Integer(float& Nums, std::uint8_t a, std::uint8_t B)
{
    Scratch = SignedWord(a, B);
    Nums = static_cast<float>(Scratch);
}

void ReplyCycle::OnComm()
{
    if (PendingCommand == -1)
        return;
    // Restart the wait, so the reply is handled 300 ms after the latest burst.
    m_timer1.SetEnabled(false);
    m_timer1.SetEnabled(true);
}

void ReplyCycle::Timer1Tick()
{
    m_timer1.SetEnabled(false);
    if (PendingCommand != -1)
        ProcessReply();
}

void ReplyCycle::ProcessReply()
{
    if (PendingCommand == -1)
        return;
    ReplyFrame = m_comm.GetData();
    if (ReplyFrame.size() < 2)
        return;
    if (ReplyFrame.size() > 32767 || !CheckCRC(ReplyFrame, static_cast<std::int16_t>(ReplyFrame.size())))
        return;
    // A Modbus exception reply (function code with its top bit set) carries no register
    // value: it is logged, but not decoded into the controls.
    const bool exception = (ReplyFrame[1] & 0x80) != 0;
    const auto it = m_decoders.find(PendingCommand);
    if (it != m_decoders.end() && !exception) {
        try {
            it->second(Reply(ReplyFrame));
        } catch (const Reply::Short&) {
            // A decoder step that was not guarded; the frame is still logged.
        }
    }
    if (AllowMonitor)
        AppendMonitor("接收: \r\n" + GetHEXString(ReplyFrame));
}

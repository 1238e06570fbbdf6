// The main window's side of every exchange: sends requests with their CRC, waits 300 ms
// after the port object's end of reply, checks length and CRC, hands the frame to the
// decoder registered for the pending command when it answers the request in flight, and
// keeps the traffic pane.
#pragma once

#include "ccomm.h"
#include "event.h"
#include "form.h"
#include "messages.h"
#include "pending.h"
#include "request.h"
#include "timer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// A reply frame as decoders read it: a byte beyond the end of the frame makes the current
// decoding step fail, and the dispatcher goes on with the next step.
class Reply {
public:
    struct Short {};
    explicit Reply(const Bytes& frame) : m_frame(frame) {}
    std::uint8_t operator[](std::size_t i) const
    {
        if (i >= m_frame.size())
            throw Short{};
        return m_frame[i];
    }
    std::size_t size() const { return m_frame.size(); }
    // The big-endian word in bytes i and i + 1.
    std::uint16_t Word(std::size_t i) const
    {
        (void)(*this)[i + 1];
        return modbus::Word(m_frame.data() + i);
    }

private:
    const Bytes& m_frame;
};

// Runs one decoding step; a step that reads past the frame is skipped.
template <typename F>
void Step(F&& step)
{
    try {
        step();
    } catch (const Reply::Short&) {
    }
}

class ReplyCycle {
public:
    static constexpr int kReplyWait = 300;
    // The traffic pane's first line.
    static constexpr const char* kMonitorStart = "本软件不支持43000波特率\r\n";
    // The pane keeps at most this many characters; beyond it the oldest entries are dropped,
    // whole, until at most half of it is left.
    static constexpr std::size_t kMonitorCap = 256 * 1024;

    ReplyCycle(cComm& comm, Timer& timer1, IForm& form, Messages& messages);
    ~ReplyCycle();
    ReplyCycle(const ReplyCycle&) = delete;
    ReplyCycle& operator=(const ReplyCycle&) = delete;

    using Decoder = std::function<void(const Reply&)>;
    // Each command group registers the decoders of its own pending codes.
    void Register(std::int32_t code, Decoder decoder);

    // Sends a complete request text (station address first); false when nothing was sent.
    bool SendCommand(const std::string& text);
    // Sends a request to the station in Slaveaddr. A station address that is not a number is
    // reported and nothing is sent.
    bool Send(const kv31::Request& request);

    // A message from a decoder. While one is on screen, frames go on being logged but no
    // second box opens on top of it.
    void Notify(const std::string& text);

    void AppendMonitor(const std::string& entry);
    // The CLR button: the pane holds a single space.
    void ClearMonitor();
    // Replaces the whole text (the window puts its first line in its own language).
    void ResetMonitor(const std::string& text);
    // Called with every entry as it is logged; what it returns is kept instead (the window
    // translates labels, adds time stamps, copies entries to its log file). Unset: as given.
    std::function<std::string(const std::string&)> OnEntry;
    const std::string& MonitorText() const { return m_monitor; }
    // Set: every frame's entry gets a further line, what this returns for it (the window's
    // Decode); the label and hex lines stay as they are. `reply` is empty for a request; a
    // reply comes with the request sent last.
    std::function<std::string(const Bytes& request, const Bytes& reply)> Explain;
    Event<const std::string&> MonitorAppended; // the entry and its line break
    Event<const std::string&> MonitorReplaced; // the whole new text

    // Reads a signed 16-bit value into Nums and Scratch.
    void byte_to_Integer(float& Nums, std::uint8_t a, std::uint8_t B);

    std::int32_t PendingCommand = 0;
    Bytes ReplyFrame;
    std::int32_t Scratch = 0;
    float ScratchValue = 0;
    bool AllowMonitor = false;

private:
    struct InFlight {
        std::uint8_t station;
        kv31::Request request;
        std::int32_t code;
    };
    bool SendFrame(const Bytes& frame, std::optional<InFlight> inFlight);
    std::string WithMeaning(std::string entry, const Bytes& request, const Bytes& reply) const;
    void OnComm();
    void Timer1Tick();
    void ProcessReply();

    cComm& m_comm;
    Timer& m_timer1;
    IForm& m_form;
    Messages& m_messages;
    Event<>::Id m_commConnection;
    Event<>::Id m_timerConnection;
    std::map<std::int32_t, Decoder> m_decoders;
    std::optional<InFlight> m_inFlight;
    Bytes m_lastSent; // the frame sent last, for Explain
    bool m_notifying = false;
    std::string m_monitor = kMonitorStart;
    // The length of each entry in m_monitor, oldest first (the first line counts as one), so
    // the pane is trimmed between entries and never starts with a hex line without its label.
    std::deque<std::size_t> m_entryLengths{std::string_view(kMonitorStart).size()};
};

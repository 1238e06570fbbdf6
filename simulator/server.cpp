#include "server.h"

#include "frame_assembler.h"
#include "line_timing.h"
#include "serial_rates.h"
#include "terminal_rate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {
// The most bytes a tap holds that have not crossed the line yet.
constexpr std::size_t kTapBacklog = 65536;
} // namespace

struct Server::Tap {
    std::string link;
    int fd = -1;                 // the pseudo-terminal's far end, written to
    bool madeLink = false;
    std::deque<std::pair<Clock::time_point, std::uint8_t>> line; // bytes by when they cross
    Clock::time_point lastDue{}; // when the last byte queued crosses
    std::size_t crossed = 0;     // bytes at the front of `line` that have crossed, not handed over
    Clock::time_point oldestCrossed{};
    bool reported = false;       // a full tap was logged once
    bool overflowed = false;     // bytes are being dropped for the backlog

    ~Tap()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Server::Port {
    std::string name;      // the path users reach it at
    int fd = -1;           // where the module reads and writes
    int nearFd = -1;       // a pty's near end, held open to read the line settings the tool set
    bool isPty = false;
    bool madeLink = false;
    // The modules on this line: usually one; several share a pseudo-terminal line the way
    // modules share an RS-485 bus.
    std::vector<std::unique_ptr<Module>> modules;
    Module* First() const { return modules.empty() ? nullptr : modules.front().get(); }
    FrameAssembler assembler;
    std::vector<line::Piece> outgoing; // written in order, each once it is due
    Clock::time_point lineFree{};      // when the last reply queued has crossed the line
    bool applyLine = false;            // a device takes new line settings once its reply is out
    std::unique_ptr<Tap> tap;          // --tap: every byte of the line, both directions

    ~Port()
    {
        if (fd >= 0)
            ::close(fd);
        if (nearFd >= 0)
            ::close(nearFd);
    }
};

Server::Server(Knobs knobs, Log log, ModuleClock moduleClock)
    : m_knobs(knobs)
    , m_log(std::move(log))
    , m_moduleClock(std::move(moduleClock))
    , m_gateway(knobs, m_log, m_moduleClock)
{
}

Server::~Server()
{
    RemoveLinks();
}

Module* Server::ModuleAt(std::size_t i)
{
    return i < m_ports.size() ? m_ports[i]->First() : nullptr;
}

Module* Server::ModuleAt(std::size_t i, std::size_t k)
{
    return i < m_ports.size() && k < m_ports[i]->modules.size() ? m_ports[i]->modules[k].get() : nullptr;
}

bool Server::AddModule(std::size_t i, const ModuleConfig& config)
{
    if (i >= m_ports.size())
        return false;
    m_ports[i]->modules.push_back(std::make_unique<Module>(config, m_moduleClock));
    m_log(m_ports[i]->name + " + module at station " + std::to_string(config.address));
    return true;
}

void Server::Unplug(std::size_t i)
{
    if (i >= m_ports.size())
        return;
    m_ports[i]->modules.clear();
    m_log(m_ports[i]->name + " (every module unplugged)");
}

namespace {
// A link a simulator made: it points at a pseudo-terminal's device.
bool IsPtyLink(const std::filesystem::path& link)
{
    std::error_code ec;
    if (!std::filesystem::is_symlink(link, ec))
        return false;
    const std::string target = std::filesystem::read_symlink(link, ec).string();
    return !ec && target.rfind("/dev/pts/", 0) == 0;
}

// Whatever stands at LINK may be replaced: nothing, a link a simulator made, or anything with
// --force.
bool MayReplace(const std::string& linkPath, bool force, std::string& error)
{
    std::error_code ec;
    const std::filesystem::path link(linkPath);
    if (std::filesystem::exists(std::filesystem::symlink_status(link, ec)) && !IsPtyLink(link) && !force) {
        error = linkPath + " exists and is not a link this simulator made; remove it or use --force";
        return false;
    }
    return true;
}

// Points LINK (its folders made) at a pseudo-terminal's device, replacing what stood there.
bool PointLink(const std::string& linkPath, const char* device, std::string& error)
{
    std::error_code ec;
    const std::filesystem::path link(linkPath);
    if (link.has_parent_path())
        std::filesystem::create_directories(link.parent_path(), ec);
    if (std::filesystem::exists(std::filesystem::symlink_status(link, ec)))
        std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(device, link, ec);
    if (ec) {
        error = "cannot create " + linkPath + ": " + ec.message();
        return false;
    }
    return true;
}
} // namespace

bool Server::AddPty(const std::string& linkPath, std::optional<ModuleConfig> module, std::string& error, bool force)
{
    if (!MayReplace(linkPath, force, error))
        return false;
    auto port = std::make_unique<Port>();
    char nearName[256] = {};
    if (::openpty(&port->fd, &port->nearFd, nearName, nullptr, nullptr) != 0) {
        error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    termios tio{};
    ::tcgetattr(port->nearFd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B9600);
    ::tcsetattr(port->nearFd, TCSANOW, &tio);
    ::fcntl(port->fd, F_SETFL, ::fcntl(port->fd, F_GETFL) | O_NONBLOCK);

    if (!PointLink(linkPath, nearName, error))
        return false;
    port->name = linkPath;
    port->isPty = true;
    port->madeLink = true;
    if (module)
        port->modules.push_back(std::make_unique<Module>(*module, m_moduleClock));
    m_log(linkPath + " -> " + nearName + (module ? "" : " (silent)"));
    m_ports.push_back(std::move(port));
    return true;
}

bool Server::AddTap(std::size_t i, const std::string& linkPath, std::string& error, bool force)
{
    if (i >= m_ports.size() || m_ports[i]->tap) {
        error = "a tap goes on a line that has none yet";
        return false;
    }
    if (!MayReplace(linkPath, force, error))
        return false;
    auto tap = std::make_unique<Tap>();
    int nearFd = -1;
    char nearName[256] = {};
    if (::openpty(&tap->fd, &nearFd, nearName, nullptr, nullptr) != 0) {
        error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    termios tio{};
    ::tcgetattr(nearFd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(nearFd, TCSANOW, &tio);
    // Not held open here: while no listener has the tap open, the far end reads as hung up and
    // what crosses the line is not kept for a listener that comes later.
    ::close(nearFd);
    ::fcntl(tap->fd, F_SETFL, ::fcntl(tap->fd, F_GETFL) | O_NONBLOCK);
    if (!PointLink(linkPath, nearName, error))
        return false;
    tap->link = linkPath;
    tap->madeLink = true;
    m_log(linkPath + " -> " + nearName + " (tap on " + m_ports[i]->name + ")");
    m_ports[i]->tap = std::move(tap);
    return true;
}

void Server::ToTap(Port& port, const Bytes& bytes, const std::vector<Clock::time_point>& due)
{
    if (!port.tap)
        return;
    Tap& tap = *port.tap;
    const int rate = port.First() ? port.First()->Line().rate : 9600;
    const bool paced = !m_knobs.instant;
    const Clock::duration charTime = paced ? kv31::LineTime(rate) : Clock::duration{};
    const Clock::time_point now = Clock::now();
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        // A flood faster than the line's pace is cut off where an adapter's buffer would be.
        if (tap.line.size() >= kTapBacklog) {
            if (!tap.overflowed)
                m_log(tap.link + "     (more than " + std::to_string(kTapBacklog) + " bytes wait to cross the line: the rest is dropped)");
            tap.overflowed = true;
            return;
        }
        tap.overflowed = false;
        // Bytes still to cross go a character after the one before. A master's bytes have
        // crossed when they are read: they follow what came before them, at once, so that a
        // master faster than a real line (a pseudo-terminal has no pace) never puts the tap
        // behind the line.
        Clock::time_point at = due[k];
        if (tap.lastDue != Clock::time_point{})
            at = std::max(at, due[k] > now ? tap.lastDue + charTime : tap.lastDue);
        tap.lastDue = at;
        tap.line.emplace_back(at, bytes[k]);
    }
}

std::vector<Server::Clock::time_point> Server::CrossedBy(const Port& port, std::size_t count, Clock::time_point now) const
{
    // A master's bytes come off the pseudo-terminal once they have crossed the line: the last
    // one now, each earlier one a character before the next. Dated from now onwards, the tap
    // would fall behind the line by a request's time with every exchange.
    const int rate = port.First() ? port.First()->Line().rate : 9600;
    const Clock::duration charTime = m_knobs.instant ? Clock::duration{} : kv31::LineTime(rate);
    std::vector<Clock::time_point> due(count);
    for (std::size_t k = 0; k < count; ++k)
        due[k] = now - static_cast<Clock::rep>(count - 1 - k) * charTime;
    return due;
}

std::optional<Server::Clock::time_point> Server::TapWake(const Port& port) const
{
    if (!port.tap || port.tap->line.empty())
        return std::nullopt;
    const Tap& tap = *port.tap;
    if (m_knobs.chunkBytes > 0 && tap.crossed > 0)
        return std::min(tap.oldestCrossed + std::chrono::milliseconds(m_knobs.chunkGapMs),
                        tap.crossed < tap.line.size() ? tap.line[tap.crossed].first : Clock::time_point::max());
    return tap.line[tap.crossed].first;
}

void Server::ServeTap(Port& port, Clock::time_point now)
{
    if (!port.tap)
        return;
    Tap& tap = *port.tap;
    // What a listener wrote is dropped; with no listener the line's bytes are lost.
    pollfd p{tap.fd, POLLIN, 0};
    const bool listened = ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
    if (p.revents & POLLIN) {
        std::uint8_t sink[256];
        while (::read(tap.fd, sink, sizeof sink) > 0) {
        }
    }
    while (tap.crossed < tap.line.size() && tap.line[tap.crossed].first <= now) {
        if (tap.crossed == 0)
            tap.oldestCrossed = tap.line.front().first;
        ++tap.crossed;
    }
    for (;;) {
        std::size_t hand = tap.crossed;
        if (m_knobs.chunkBytes > 0) {
            // A USB adapter hands a full packet over at once, a partial one when its latency
            // timer runs out.
            const bool full = tap.crossed >= m_knobs.chunkBytes;
            const bool timedOut = tap.crossed > 0 && now >= tap.oldestCrossed + std::chrono::milliseconds(m_knobs.chunkGapMs);
            hand = full ? m_knobs.chunkBytes : timedOut ? tap.crossed : 0;
        }
        if (hand == 0)
            return;
        Bytes piece;
        for (std::size_t k = 0; k < hand; ++k)
            piece.push_back(tap.line[k].second);
        tap.line.erase(tap.line.begin(), tap.line.begin() + static_cast<std::ptrdiff_t>(hand));
        tap.crossed -= hand;
        if (tap.crossed > 0)
            tap.oldestCrossed = tap.line.front().first;
        if (listened && ::write(tap.fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()) && !tap.reported) {
            tap.reported = true;
            m_log(tap.link + "     (the tap's listener does not read: bytes lost)");
        }
        if (m_knobs.chunkBytes == 0)
            return;
    }
}

bool Server::AddDevice(const std::string& path, std::optional<ModuleConfig> module, std::string& error)
{
    auto port = std::make_unique<Port>();
    port->fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port->fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!::isatty(port->fd)) {
        error = path + ": not a terminal device";
        return false;
    }
    port->name = path;
    if (module)
        port->modules.push_back(std::make_unique<Module>(*module, m_moduleClock));
    ApplyDeviceSettings(*port);
    m_log(path + (module ? "" : " (silent)"));
    m_ports.push_back(std::move(port));
    return true;
}

void Server::ApplyDeviceSettings(Port& port)
{
    if (port.isPty || !port.First())
        return;
    const kv31::LineSettings line = port.First()->Line();
    termios tio{};
    if (::tcgetattr(port.fd, &tio) != 0)
        return;
    ::cfmakeraw(&tio);
    const auto code = kv31::RateConstantOf(line.rate);
    if (code && *code != kv31::kRateByNumber)
        ::cfsetspeed(&tio, *code);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
    if (line.parity == kv31::Parity::Odd)
        tio.c_cflag |= PARENB | PARODD;
    else if (line.parity == kv31::Parity::Even)
        tio.c_cflag |= PARENB;
    if (line.stopBits != kv31::StopBits::One)
        tio.c_cflag |= CSTOPB;
    if (::tcsetattr(port.fd, TCSANOW, &tio) == 0 && code == kv31::kRateByNumber)
        if (const int error = kv31::SetTerminalRate(port.fd, line.rate))
            m_log(port.name + ": cannot be set to " + std::to_string(line.rate) + " baud: " + std::strerror(error));
}

void Server::RemoveLinks()
{
    for (auto& port : m_ports) {
        if (port->madeLink) {
            std::error_code ec;
            std::filesystem::remove(port->name, ec);
            port->madeLink = false;
        }
        if (port->tap && port->tap->madeLink) {
            std::error_code ec;
            std::filesystem::remove(port->tap->link, ec);
            port->tap->madeLink = false;
        }
    }
}

bool Server::LineMatches(Port& port, const Module& module, std::string& why)
{
    if (!port.isPty)
        return true; // a real line at other settings garbles the frame instead
    termios tio{};
    const int rate = kv31::TerminalRate(port.nearFd); // a rate set by its number too (43000, 56000)
    if (::tcgetattr(port.nearFd, &tio) != 0 || rate <= 0)
        return true;
    const kv31::LineSettings line = module.Line();
    const bool twoStop = (tio.c_cflag & CSTOPB) != 0;
    const bool moduleTwoStop = line.stopBits != kv31::StopBits::One;
    if (rate != line.rate || twoStop != moduleTwoStop) {
        why = "line at " + std::to_string(rate) + (twoStop ? " 2 stop" : " 1 stop") + ", module at "
            + std::to_string(line.rate) + (moduleTwoStop ? " 2 stop" : " 1 stop");
        return false;
    }
    return true;
}

void Server::OnFrame(Port& port, const Bytes& frame)
{
    m_log(port.name + " RX: " + GetHEXString(frame));
    // Every module on the line hears the frame. Where more than one answers (station 0, or two
    // at one address) the replies follow one another on the line, as modules with different
    // turnaround times give them.
    for (auto& module : port.modules)
        Answer(port, *module, frame);
}

void Server::Answer(Port& port, Module& module, const Bytes& frame)
{
    const std::string who = port.modules.size() > 1 ? " (station " + std::to_string(module.Address()) + ")" : "";
    std::string why;
    if (!LineMatches(port, module, why)) {
        m_log(port.name + "     (not heard" + who + ": " + why + ")");
        return;
    }
    const kv31::LineSettings before = module.Line();
    std::optional<Bytes> reply = module.Handle(frame);
    if (!reply) {
        if (port.modules.size() == 1)
            m_log(port.name + "     (no answer)");
        return;
    }
    ++m_replies;
    if (m_knobs.dropEvery > 0 && m_replies % m_knobs.dropEvery == 0) {
        m_log(port.name + "     (reply dropped)");
        return;
    }
    if (m_knobs.corruptEvery > 0 && m_replies % m_knobs.corruptEvery == 0)
        reply->back() ^= 0x5A;
    // The reply starts once the delay has passed and the line is free of the one before.
    const auto start = std::max(Clock::now() + std::chrono::milliseconds(m_knobs.replyDelayMs), port.lineFree);
    line::ReplyTiming timing = line::PiecesOf(m_knobs);
    // A device's own UART sends at the line's pace; a pseudo-terminal is paced here.
    timing.paced = port.isPty && !m_knobs.instant;
    timing.rate = before.rate;
    line::Schedule schedule = line::ScheduleReply(*reply, start, timing);
    if (port.tap) {
        // The tap sees each byte as it crosses the line, not as the line's adapter hands it on.
        line::ReplyTiming wire = timing;
        wire.chunkBytes = 0;
        std::vector<Clock::time_point> due;
        for (const line::Piece& piece : line::ScheduleReply(*reply, start, wire).pieces)
            due.insert(due.end(), piece.bytes.size(), piece.due);
        ToTap(port, *reply, due);
    }
    port.lineFree = schedule.lineFree;
    if (!port.isPty && !schedule.pieces.empty())
        port.lineFree = schedule.pieces.back().due + kv31::LineTime(before.rate) * static_cast<long>(reply->size());
    for (line::Piece& piece : schedule.pieces)
        port.outgoing.push_back(std::move(piece));
    m_log(port.name + " TX" + who + ": " + GetHEXString(*reply));
    if (module.Line() != before)
        m_log(port.name + "     (now at " + std::to_string(module.Line().rate) + " baud)");
}

Server::Clock::duration Server::RequestGap(const Port& port) const
{
    const int rate = port.First() ? port.First()->Line().rate : 9600;
    if (port.isPty && !m_knobs.instant)
        return kv31::FrameGap(rate);
    // Instant, or a real device, whose adapter hands the bytes over in bursts with pauses of
    // its own: never less than the floor.
    return std::max<Clock::duration>(std::chrono::milliseconds(m_knobs.ptyGapFloorMs), kv31::FrameGap(rate));
}

void Server::PowerCycle()
{
    for (auto& port : m_ports)
        for (auto& module : port->modules) {
            module->Restart();
            m_log(port->name + " module at station " + std::to_string(module->Address()) + " switched off and on");
        }
}

void Server::Run(const std::atomic<bool>& stop, std::atomic<bool>* powerCycle)
{
    std::vector<pollfd> fds;
    while (!stop.load()) {
        if (powerCycle && powerCycle->exchange(false))
            PowerCycle();
        const auto now = Clock::now();
        int timeoutMs = 50;
        // Poll counts whole milliseconds: wake at the first one at or after `at`.
        auto wake = [&](Clock::time_point at) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
            timeoutMs = static_cast<int>(std::clamp<std::int64_t>(ms, 0, timeoutMs));
        };
        fds.clear();
        for (auto& port : m_ports) {
            fds.push_back({port->fd, POLLIN, 0});
            if (port->fd < 0)
                continue;
            if (!port->outgoing.empty())
                wake(port->outgoing.front().due);
            if (port->applyLine && port->outgoing.empty())
                wake(port->lineFree);
            if (port->assembler.Pending())
                wake(port->assembler.LastByte() + RequestGap(*port));
            if (const auto at = TapWake(*port))
                wake(*at);
        }
        const std::size_t gatewayFds = fds.size();
        m_gateway.Prepare(fds, now, timeoutMs);
        ::poll(fds.data(), fds.size(), timeoutMs);

        for (std::size_t i = 0; i < m_ports.size(); ++i) {
            Port& port = *m_ports[i];
            if (port.fd < 0)
                continue;
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
                std::uint8_t buf[512];
                const ssize_t n = ::read(port.fd, buf, sizeof buf);
                if (n > 0) {
                    if (port.tap) // (nothing to copy for a line without one: a flood costs no memory)
                        ToTap(port, Bytes(buf, buf + n), CrossedBy(port, static_cast<std::size_t>(n), Clock::now()));
                    if (port.assembler.Add(buf, static_cast<std::size_t>(n), Clock::now()))
                        m_log(port.name + "     (a frame longer than " + std::to_string(modbus::kRtuMaxBytes)
                              + " bytes: dropped until the line falls silent)");
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // The device went away (an adapter pulled out): stop serving it.
                    m_log(port.name + " lost: " + (n == 0 ? std::string("end of file") : std::strerror(errno)));
                    ::close(port.fd);
                    port.fd = -1;
                    port.outgoing.clear();
                    continue;
                }
            }
            if (std::optional<Bytes> frame = port.assembler.Take(Clock::now(), RequestGap(port))) {
                const kv31::LineSettings before = port.First() ? port.First()->Line() : kv31::LineSettings{};
                OnFrame(port, *frame);
                if (port.First() && port.First()->Line() != before)
                    port.applyLine = true;
            }
            // Everything due goes out in one write, in order.
            const auto t = Clock::now();
            std::size_t due = 0;
            Bytes burst;
            for (; due < port.outgoing.size() && port.outgoing[due].due <= t; ++due)
                burst.insert(burst.end(), port.outgoing[due].bytes.begin(), port.outgoing[due].bytes.end());
            port.outgoing.erase(port.outgoing.begin(), port.outgoing.begin() + static_cast<std::ptrdiff_t>(due));
            if (!burst.empty()) {
                const ssize_t w = ::write(port.fd, burst.data(), burst.size());
                (void)w;
            }
            ServeTap(port, Clock::now());
            // New line settings after the reply that announced them has left.
            if (port.applyLine && port.outgoing.empty() && t >= port.lineFree) {
                ApplyDeviceSettings(port);
                port.applyLine = false;
            }
        }
        m_gateway.Service(fds.data() + gatewayFds);
    }
}

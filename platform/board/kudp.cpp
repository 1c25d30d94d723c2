#include "platform/board/kudp.h"
#include "platform/board/pi_mutex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/board/clock.h"
#include "platform/board/device.h"
#include "platform/board/power.h"
#include "platform/board/probe.h"
#include "platform/board/requests.h"
#include "platform/board/settings.h"

namespace board {
namespace {

constexpr unsigned ts_packet = 188;
constexpr uint16_t null_pid = 0x1FFF;
constexpr uint64_t pcr_modulus = 300ull << 33;
// A set of the counter that moves it further than this marks the next PCR as a discontinuity.
constexpr uint64_t discontinuity_ticks = clock_hz / 10;

uint16_t pid_of(const uint8_t *p) { return uint16_t((p[1] & 0x1F) << 8 | p[2]); }

// An adaptation-field-only packet on the PCR PID: no payload, so the continuity
// counter repeats the last one of the PID.
void build_pcr_packet(uint8_t *p, uint64_t pcr, unsigned cc, bool discontinuity)
{
    pcr %= pcr_modulus;
    uint64_t base = pcr / 300;
    unsigned ext = unsigned(pcr % 300);
    std::memset(p, 0xFF, ts_packet);
    p[0] = 0x47;
    p[1] = uint8_t(kudp::pcr_pid >> 8);
    p[2] = uint8_t(kudp::pcr_pid);
    p[3] = uint8_t(0x20 | (cc & 0x0F));
    p[4] = 183;
    p[5] = uint8_t(0x10 | (discontinuity ? 0x80 : 0));
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t((base & 1) << 7 | 0x7E | (ext >> 8));
    p[11] = uint8_t(ext);
}

void build_null_packet(uint8_t *p)
{
    std::memset(p, 0xFF, ts_packet);
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
}

std::string dotted(uint32_t net)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{net};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A file the driver appends to; the first failure is reported once and ends it.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;
    AppendFile &operator=(AppendFile &&o) noexcept
    {
        std::swap(fd_, o.fd_);
        std::swap(failed_, o.failed_);
        return *this;
    }
    ~AppendFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Appends n bytes to the file `name` (relative names are in the board folder).
    void append(const std::string &name, const uint8_t *data, size_t n, const char *what);

private:
    int fd_ = -1;
    bool failed_ = false;
};

// The driver's state; one lock guards it and serialises the driver's calls
// and its timer, so that every datagram leaves in the order it was made. The
// timer runs at the top real-time priority and the system's writer below it,
// so the lock inherits priority; it is never destroyed, as the timer may still
// hold it while the process exits.
PiMutex &kudp_lock = *new PiMutex;

// The driver's own PCR timer (a kernel timer on the target). It runs from the
// first record written until the device is closed: it sleeps until the next PCR
// is due and, when no record has carried one by then, sends a PCR datagram.
class PcrTimer {
public:
    // Both under kudp_lock. A stopped thread is handed back to be joined
    // outside the lock, since it takes the lock to see that it must end.
    void start_locked();
    std::thread stop_locked();

private:
    void run(uint64_t generation);

    std::thread thread_;
    uint64_t generation_ = 0;  // a thread runs while this is the generation it was started for
    std::condition_variable_any wake_;
};

// Set as the process begins to exit. The kernel closes a process's files as
// it ends, and the driver's timer stops with the last of them; the exit
// handlers that run first (a sanitizer's leak check, which holds every thread
// for a while) must not make the timer look late in the stream it carried.
std::atomic<bool> process_exiting{false};

PcrTimer &pcr_timer()
{
    static PcrTimer *t = new PcrTimer;  // lives as long as the process, like the driver
    return *t;
}

class Kudp {
public:
    // Stops the PCR timer, if it runs, and waits until it has ended.
    void stop_timer()
    {
        std::thread timer;
        {
            std::lock_guard<PiMutex> g(kudp_lock);
            timer = pcr_timer().stop_locked();
        }
        if (timer.joinable())
            timer.join();
    }

    void power_up()
    {
        stop_timer();
        std::lock_guard<PiMutex> g(kudp_lock);
        if (sock_ >= 0)
            ::close(sock_);
        *this = Kudp();  // every setting back to its power-up value (the files closed)
    }

    void opened()
    {
        std::lock_guard<PiMutex> g(kudp_lock);
        ++files_;
    }
    // The timer stops with the last open file.
    void closed()
    {
        std::thread timer;
        {
            std::lock_guard<PiMutex> g(kudp_lock);
            if (files_ > 0)  // a power-up with a file open counted it out already
                --files_;
            if (files_ == 0)
                timer = pcr_timer().stop_locked();
        }
        if (timer.joinable())
            timer.join();
    }
    // The timer's turn, under kudp_lock: sends a PCR datagram when one is
    // due and returns the board tick at which to look again.
    uint64_t pcr_timer_turn(uint64_t now);

    int ioctl(unsigned long request, unsigned long arg);
    ssize_t write(const uint8_t *record, size_t length);
    KudpStats stats()
    {
        std::lock_guard<PiMutex> g(kudp_lock);
        return stats_;
    }

private:
    uint64_t counter(uint64_t now) const { return uint64_t(int64_t(now) + offset_); }
    // The counter is set in halves, low then high: the jump is judged on the
    // pair, from the offset before its first half, when the pair is complete
    // (or at the next record, when no high half follows).
    void set_counter(uint64_t now, uint64_t value, bool last_half)
    {
        if (!set_pending_) {
            set_pending_ = true;
            offset_before_set_ = offset_;
        }
        offset_ = int64_t(value) - int64_t(now);
        if (last_half)
            judge_set();
        else
            set_began_ = now;
    }
    void judge_set()
    {
        if (!set_pending_)
            return;
        set_pending_ = false;
        int64_t jump = offset_ - offset_before_set_;
        if (jump > int64_t(discontinuity_ticks) || -jump > int64_t(discontinuity_ticks))
            discontinuity_ = true;
    }
    uint64_t interval_ticks() const { return uint64_t(settings().pcr_interval_ms) * (clock_hz / 1000); }
    // A PCR goes into a null packet of a record from half the interval on, and
    // in a datagram of its own from three quarters on: the last quarter is the
    // margin that keeps the gap within the interval when the timer wakes late.
    uint64_t null_due_ticks() const { return interval_ticks() / 2; }
    uint64_t own_due_ticks() const { return interval_ticks() - interval_ticks() / 4; }
    void pcr_sent(uint64_t now);
    void send_pcr_datagram(uint64_t now, unsigned cc);
    void account(uint64_t now, unsigned packets);
    void deliver(const uint8_t *ts, size_t n);
    void capture(const uint8_t *ts, size_t n);
    void log_record(const uint8_t *record, size_t length);

    uint32_t src_ip_ = 0, dst_ip_ = 0;  // network byte order
    uint32_t ttl_ = 1, src_port_ = 0, dst_port_ = 0, bit_rate_ = 0;
    int64_t offset_ = -int64_t(clock_hz);  // counter - board clock
    uint64_t latched_ = 0;      // the counter as the last GET_PCR_HIGH saw it
    bool have_latch_ = false;
    bool discontinuity_ = false;  // the next PCR carries the discontinuity indicator
    bool set_pending_ = false;
    int64_t offset_before_set_ = 0;
    uint64_t set_began_ = 0;    // board tick of the first half of a pending set
    uint64_t last_pcr_ = 0;     // board tick of the last PCR packet
    bool pcr_started_ = false;
    unsigned pcr_cc_ = 15;      // continuity counter of the last payload packet on the PCR PID
    double fill_ = 0;           // packets that would wait at the configured rate
    uint64_t fill_at_ = 0;
    uint32_t mbp_ = 0;          // the most of them since the last GET_MBP
    bool notice_given_ = false;
    int sock_ = -1;
    uint32_t sock_ttl_ = 0;     // the TTL the socket was given
    AppendFile capture_;
    AppendFile records_;
    KudpStats stats_;
    int files_ = 0;             // open files of the device
};

Kudp &driver()
{
    static Kudp *k = new Kudp;  // lives as long as the process
    return *k;
}

int Kudp::ioctl(unsigned long request, unsigned long arg)
{
    std::lock_guard<PiMutex> g(kudp_lock);
    uint32_t v = uint32_t(arg);
    uint64_t now = clock_now();
    switch (request) {
    case kudp::set_ts_bit_rate: bit_rate_ = v; return 0;
    case kudp::get_ts_bit_rate: return int(bit_rate_);
    case kudp::set_src_ip: src_ip_ = v; return 0;
    case kudp::get_src_ip: return int(src_ip_);
    case kudp::set_dst_ip:
        if (v != dst_ip_)
            notice_given_ = false;
        dst_ip_ = v;
        return 0;
    case kudp::get_dst_ip: return int(dst_ip_);
    case kudp::set_ttl:
        if (v == 0 || v > 255) {
            errno = EINVAL;
            return -1;
        }
        ttl_ = v;
        return 0;
    case kudp::get_ttl: return int(ttl_);
    case kudp::set_src_port:
    case kudp::set_dst_port:
        if (v > 65535) {
            errno = EINVAL;
            return -1;
        }
        (request == kudp::set_src_port ? src_port_ : dst_port_) = v;
        return 0;
    case kudp::get_src_port: return int(src_port_);
    case kudp::get_dst_port: return int(dst_port_);
    case kudp::get_pcr_high:
        // Reading the high half latches the counter, so that the low half read
        // next belongs to the same value.
        latched_ = counter(now);
        have_latch_ = true;
        return int(uint32_t(latched_ >> 32));
    case kudp::get_pcr_low: {
        uint64_t c = have_latch_ ? latched_ : counter(now);
        have_latch_ = false;
        return int(uint32_t(c));
    }
    case kudp::set_pcr_low:
        set_counter(now, (counter(now) & 0xFFFFFFFF00000000ull) | v, false);
        return 0;
    case kudp::set_pcr_high:
        set_counter(now, uint64_t(v) << 32 | (counter(now) & 0xFFFFFFFFull), true);
        return 0;
    case kudp::get_mbp: {
        account(now, 0);
        uint32_t m = mbp_;
        mbp_ = uint32_t(std::ceil(fill_));
        return int(m);
    }
    case kudp::get_pcr_interval: return int(settings().pcr_interval_ms);
    default:
        errno = ENOTTY;
        return -1;
    }
}

// The transmit-buffer figure: packets that would still wait if the driver sent
// at the configured transport bit rate.
void Kudp::account(uint64_t now, unsigned packets)
{
    if (bit_rate_ == 0) {
        fill_ = packets;
    } else {
        double drained = double(now - std::min(now, fill_at_)) / clock_hz * bit_rate_ / (ts_packet * 8.0);
        fill_ = std::max(0.0, fill_ - drained) + packets;
    }
    fill_at_ = now;
    mbp_ = std::max(mbp_, uint32_t(std::ceil(fill_)));
}

void AppendFile::append(const std::string &name, const uint8_t *data, size_t n, const char *what)
{
    if (name.empty() || failed_)
        return;
    if (fd_ < 0) {
        std::string path = name;
        std::string folder = board_folder();
        if (name[0] != '/' && !folder.empty())
            path = folder + "/" + name;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            failed_ = true;
            std::fprintf(stderr, "kudp: cannot open the %s %s (%s)\n", what, path.c_str(), std::strerror(errno));
            return;
        }
    }
    if (::write(fd_, data, n) != ssize_t(n)) {
        failed_ = true;
        std::fprintf(stderr, "kudp: cannot write the %s (%s)\n", what, std::strerror(errno));
    }
}

void Kudp::capture(const uint8_t *ts, size_t n)
{
    capture_.append(settings().kudp_capture, ts, n, "capture file");
}

// The record log: each record as the driver took it, after its length (16 bits,
// least significant byte first), so that tests see the headers the system wrote.
void Kudp::log_record(const uint8_t *record, size_t length)
{
    if (settings().kudp_records.empty())
        return;
    std::array<uint8_t, 2 + kudp::header_size + kudp::max_payload> entry;
    entry[0] = uint8_t(length);
    entry[1] = uint8_t(length >> 8);
    std::memcpy(entry.data() + 2, record, length);
    records_.append(settings().kudp_records, entry.data(), 2 + length, "record log");
}

void Kudp::deliver(const uint8_t *ts, size_t n)
{
    capture(ts, n);
    bool loopback = (ntohl(dst_ip_) >> 24) == 127;
    if (!loopback && !settings().network_real) {
        ++stats_.dropped;
        if (!notice_given_) {
            notice_given_ = true;
            std::fprintf(stderr,
                         "kudp: destination %s is not a loopback address: datagrams are dropped "
                         "(board.conf: network = real sends them)\n",
                         dotted(dst_ip_).c_str());
        }
        return;
    }
    if (sock_ < 0) {
        sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock_ < 0)
            return;
    }
    if (sock_ttl_ != ttl_) {
        int ttl = int(ttl_);
        setsockopt(sock_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        sock_ttl_ = ttl_;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(dst_port_));
    to.sin_addr.s_addr = dst_ip_;
    // A datagram that the network refuses is lost, as on the wire.
    if (::sendto(sock_, ts, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == ssize_t(n))
        ++stats_.sent;
}

ssize_t Kudp::write(const uint8_t *record, size_t length)
{
    if (length <= kudp::header_size || length > kudp::header_size + kudp::max_payload) {
        errno = EINVAL;
        return -1;
    }
    probe_note_record(record, length);
    ProbeCpuSpan span;  // the kernel driver's work, not the caller's
    std::lock_guard<PiMutex> g(kudp_lock);
    size_t n = length - kudp::header_size;
    std::array<uint8_t, kudp::max_payload> ts;
    std::memcpy(ts.data(), record + kudp::header_size, n);
    ++stats_.records;
    log_record(record, length);

    uint64_t now = clock_now();
    judge_set();
    pcr_timer().start_locked();
    uint64_t elapsed = pcr_started_ ? now - std::min(now, last_pcr_) : UINT64_MAX;
    bool due = elapsed >= null_due_ticks();
    bool placed = false;
    unsigned cc_before = pcr_cc_;  // for a PCR datagram sent ahead of this one
    for (size_t i = 0; i + ts_packet <= n; i += ts_packet) {
        uint8_t *p = ts.data() + i;
        if (p[0] != 0x47)
            continue;
        uint16_t pid = pid_of(p);
        if (pid == kudp::pcr_pid && (p[3] & 0x10))
            pcr_cc_ = p[3] & 0x0F;
        if (pid == null_pid && due && !placed) {
            build_pcr_packet(p, counter(now), pcr_cc_, discontinuity_);
            placed = true;
        }
    }
    if (placed)
        pcr_sent(now);
    else if (elapsed >= own_due_ticks())
        send_pcr_datagram(now, cc_before);  // no null packet to take: ahead of the record
    account(now, unsigned((n + ts_packet - 1) / ts_packet));
    deliver(ts.data(), n);
    return ssize_t(length);
}

void Kudp::pcr_sent(uint64_t now)
{
    discontinuity_ = false;
    last_pcr_ = now;
    pcr_started_ = true;
    ++stats_.pcr_packets;
}

// A datagram of its own, seven packets long: the PCR packet and null packets.
void Kudp::send_pcr_datagram(uint64_t now, unsigned cc)
{
    std::array<uint8_t, kudp::max_payload> d;
    build_pcr_packet(d.data(), counter(now), cc, discontinuity_);
    for (unsigned i = 1; i < 7; ++i)
        build_null_packet(d.data() + i * ts_packet);
    pcr_sent(now);
    account(now, 7);
    deliver(d.data(), d.size());
}

uint64_t Kudp::pcr_timer_turn(uint64_t now)
{
    uint64_t due = last_pcr_ + own_due_ticks();
    if (process_exiting)
        return now + own_due_ticks();
    if (now < due)
        return due;
    // The counter is set in two halves; a PCR between them would carry half a
    // value. The pair normally completes at once: wait for it a little.
    uint64_t set_wait = set_began_ + interval_ticks() / 8;
    if (set_pending_ && now < set_wait)
        return set_wait;
    ProbeCpuSpan span;
    judge_set();
    send_pcr_datagram(now, pcr_cc_);
    return now + own_due_ticks();
}

void PcrTimer::start_locked()
{
    if (thread_.joinable())
        return;
    thread_ = std::thread(&PcrTimer::run, this, ++generation_);
}

std::thread PcrTimer::stop_locked()
{
    ++generation_;
    wake_.notify_all();
    return std::move(thread_);
}

void PcrTimer::run(uint64_t generation)
{
    // Named, so that it is told apart from the program's own threads.
    pthread_setname_np(pthread_self(), "kudp PCR timer");
    // A kernel timer preempts every task; the nearest a process comes is the
    // highest real-time priority, where it is allowed.
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

    std::unique_lock<PiMutex> l(kudp_lock);
    while (generation == generation_) {
        uint64_t next = driver().pcr_timer_turn(clock_now());
        // At most a second at a time: a board clock slowed far down puts the
        // tick beyond what a time point holds.
        const auto now = std::chrono::steady_clock::now();
        auto at = std::min(clock_wall_time(next), now + std::chrono::seconds(1));
        // A stepped clock reaches the tick only when a consumer moves it there,
        // which may be long after a real clock would have: until then the timer
        // looks again every millisecond, sleeping in between.
        if (clock_stepped())
            at = std::max(at, now + std::chrono::milliseconds(1));
        wake_.wait_until(l, at);
    }
}

class KudpFile : public OpenDevice {
public:
    KudpFile() { driver().opened(); }
    ~KudpFile() override { driver().closed(); }
    ssize_t write(const void *buf, size_t count) override
    {
        if (buf == nullptr) {
            errno = EFAULT;
            return -1;
        }
        return driver().write(static_cast<const uint8_t *>(buf), count);
    }
    int ioctl(unsigned long request, unsigned long arg) override
    {
        request_log_note({RequestDevice::kudp, request, 0, 0, uint32_t(arg)});
        return driver().ioctl(request, arg);
    }
};

}  // namespace

KudpStats kudp_stats()
{
    return driver().stats();
}

void stop_kudp_timer()
{
    driver().stop_timer();
}

void reset_kudp()
{
    driver().power_up();
}

std::unique_ptr<OpenDevice> open_kudp(int)
{
    static const bool exit_hooked = std::atexit([] { process_exiting = true; }) == 0;
    (void)exit_hooked;
    clock_now();  // the board powers up with the first device opened
    if (!settings().kudp_present) {
        errno = ENOENT;
        return nullptr;
    }
    return std::make_unique<KudpFile>();
}

}  // namespace board

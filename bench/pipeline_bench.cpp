// The whole pipeline on the simulated board, at rising board time scales.
//
// For each time scale a child process lays out a board folder, starts the
// system exactly as main does (`encode -v bench.264 -a bench.aac`) and
// measures, over a window of pictures after a warm-up, from its own monitor
// thread:
//   - pictures per second handed out by the capture device, and pictures the
//     capture missed (gaps in the picture numbers, video PTS steps not 3003);
//   - CPU time per picture: the process's CPU time (the monitor thread's own
//     taken out), of it the simulated DSP's time inside process calls
//     (Engine_simDspCpuTime) and the board's own simulation work (drawing
//     pictures, audio entries, sending datagrams: board::probe_device_cpu_ns);
//     what remains is the system's own work;
//   - the time from a picture's VIDIOC_DQBUF return to the streaming driver's
//     receipt of the last record of its access unit (the record that ends its
//     status document), matched by PTS: stamp / 300 + 3003;
//   - how the FPGA audio reader kept up with the FIFO: its polls, the longest
//     wall time between two, the highest level found, the entries lost.
// The board notes these events itself (platform/board/probe.h), so the
// system runs unchanged. The largest scale without a missed picture is the
// one the goals are judged at.
//
//   pipeline_bench [--scales 1,2,4,6,8,10,12,16] [--pictures 600] [--no-audio] [--pattern bars|detail]
//
// The scales are tried in the order given; the first that misses a picture
// ends the series. The board draws colour bars with a moving box (bars, the
// default) or fine moving detail that makes the encoder work as on real
// pictures (board.conf "pattern = detail").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/board/probe.h"
#include "platform/ce/engine.h"

int encode_main(int argc, char **argv);

namespace {

constexpr double kOwnGoalMs = 0.67;     // the system's own work per picture
constexpr double kLatencyGoalMs = 8.0;  // capture to last record, median
constexpr uint64_t kPtsMask = (uint64_t(1) << 33) - 1;
constexpr int kWarmupPictures = 90;     // past the 16 pictures given back unencoded

struct Options {
    std::vector<int> scales = {1, 2, 4, 6, 8, 10, 12, 16};
    int pictures = 600;
    bool audio = true;
    std::string pattern = "bars";
};

int64_t now_ns(clockid_t c)
{
    timespec ts;
    clock_gettime(c, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU time of each of the process's threads (schedstat, nanoseconds) with its
// FIFO priority (0: not real-time), by thread id; the calling thread left out.
struct ThreadCpu {
    int64_t ns;
    int priority;
};

std::map<long, ThreadCpu> thread_cpu()
{
    std::map<long, ThreadCpu> out;
    long self = gettid();
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        long tid = std::atol(e.path().filename().c_str());
        if (tid == self)
            continue;
        std::ifstream ss(e.path() / "schedstat");
        int64_t ns = 0;
        if (!(ss >> ns))
            continue;
        std::ifstream st(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        // Fields after the command's closing parenthesis: state is field 3,
        // rt_priority field 40.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string f;
        int priority = 0;
        for (int field = 3; rest >> f; ++field)
            if (field == 40) {
                priority = std::atoi(f.c_str());
                break;
            }
        out[tid] = {ns, priority};
    }
    return out;
}

struct Snapshot {
    uint64_t pictures;
    int64_t wall, cpu, dsp, device;
    std::map<long, ThreadCpu> threads;
};

Snapshot snapshot()
{
    Snapshot s;
    s.pictures = board::probe_picture_count();
    s.wall = now_ns(CLOCK_MONOTONIC);
    s.cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID) - now_ns(CLOCK_THREAD_CPUTIME_ID);
    s.dsp = Engine_simDspCpuTime();
    s.device = board::probe_device_cpu_ns();
    s.threads = thread_cpu();
    return s;
}

// Waits (sleeping) until `count` pictures were handed out; false after `limit_s`.
bool wait_pictures(uint64_t count, double limit_s)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    while (board::probe_picture_count() < count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The child's monitor: measures the window and writes one line of key=value
// figures to `out`, then ends the process (the system's threads never end).
void monitor(int out, const Options &o, int scale)
{
    std::ostringstream r;
    double frame_s = 1001.0 / 30000.0 / scale;
    double limit = 30 + 3 * frame_s * (kWarmupPictures + o.pictures);
    if (!wait_pictures(kWarmupPictures, limit)) {
        r << "error=no pictures within " << limit << " s\n";
    } else {
        Snapshot a = snapshot();
        board::probe_fifo_restart();  // the window's figures, not the start-up's
        if (!wait_pictures(a.pictures + o.pictures, limit)) {
            r << "error=the pictures stopped\n";
        } else {
            Snapshot b = snapshot();
            // Let the last pictures of the window reach the driver.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::vector<board::ProbePicture> pics = board::probe_pictures();
            std::vector<board::ProbeRecord> recs = board::probe_records();
            uint64_t n = b.pictures - a.pictures;
            double wall_s = double(b.wall - a.wall) / 1e9;

            // Missed pictures: gaps in the numbers of the pictures handed out.
            uint64_t missed = 0;
            for (uint64_t i = a.pictures + 1; i < b.pictures && i < pics.size(); ++i)
                missed += pics[i].number - pics[i - 1].number - 1;

            // The last record of each access unit (kinds 0 and 2 carry its PTS;
            // audio records, kind 1, carry the PTS of the latest video PES too).
            std::map<uint64_t, int64_t> last;
            std::vector<uint64_t> au_pts;
            for (const board::ProbeRecord &rec : recs) {
                if (rec.kind == 1)
                    continue;
                if (rec.kind == 0 && rec.sequence == 0)
                    au_pts.push_back(rec.pts);
                last[rec.pts] = rec.steady_ns;
            }
            std::vector<double> latency;
            uint64_t unmatched = 0, first_pts = 0, last_pts = 0;
            for (uint64_t i = a.pictures; i < b.pictures && i < pics.size(); ++i) {
                uint64_t pts = (pics[i].stamp / 300 + 3003) & kPtsMask;
                auto it = last.find(pts);
                if (it == last.end()) {
                    ++unmatched;
                    continue;
                }
                latency.push_back(double(it->second - pics[i].steady_ns) / 1e6);
                if (first_pts == 0)
                    first_pts = pts;
                last_pts = pts;
            }
            // PTS steps of the access units sent for the window's pictures.
            uint64_t bad_steps = 0;
            bool inside = false;
            for (size_t i = 1; i < au_pts.size(); ++i) {
                if (au_pts[i - 1] == first_pts)
                    inside = true;
                if (inside && ((au_pts[i] - au_pts[i - 1]) & kPtsMask) != 3003)
                    ++bad_steps;
                if (au_pts[i] == last_pts)
                    inside = false;
            }
            r << "pictures=" << n << " wall_s=" << wall_s << " missed=" << missed << " unmatched=" << unmatched
              << " pts_steps_bad=" << bad_steps << " cpu_ns=" << (b.cpu - a.cpu) << " dsp_ns=" << (b.dsp - a.dsp)
              << " device_ns=" << (b.device - a.device) << " lat_med=" << percentile(latency, 0.5)
              << " lat_p90=" << percentile(latency, 0.9) << " lat_p99=" << percentile(latency, 0.99)
              << " lat_max=" << percentile(latency, 1.0) << " lat_min=" << percentile(latency, 0.0)
              << " kept_pictures=" << pics.size() << " records=" << recs.size();
            // Per thread (in the order of creation): FIFO priority and CPU per picture.
            r << " threads=";
            for (const auto &[tid, t] : b.threads) {
                auto it = a.threads.find(tid);
                int64_t ns = t.ns - (it == a.threads.end() ? 0 : it->second.ns);
                r << t.priority << ":" << double(ns) / double(n) / 1e6 << ",";
            }
            // The audio FIFO over the window: how its reader kept up.
            board::ProbeFifo f = board::probe_fifo();
            r << " fifo_polls=" << f.polls << " fifo_gap_ms=" << double(f.longest_gap_ns) / 1e6
              << " fifo_level=" << f.highest_level << " fifo_lost=" << f.lost_entries;
            r << "\n";
        }
    }
    std::string s = r.str();
    if (::write(out, s.data(), s.size()) < 0)
        _exit(3);
    _exit(0);
}

void write_file(const std::filesystem::path &p, const std::string &text)
{
    std::ofstream(p) << text;
}

// One run at `scale`: the figures as key=value pairs (empty map: failed; the
// reason is printed).
std::map<std::string, std::string> run(const Options &o, int scale, const std::string &root)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::path(root) / ("scale" + std::to_string(scale));
    fs::create_directories(dir / "qel");
    fs::create_directories(dir / "tmp");
    write_file(dir / "board.conf",
               "standard = NTSC\ntime_scale = " + std::to_string(scale) + "\npattern = " + o.pattern + "\n");
    // The stream goes to a loopback port held (and never read) here for the
    // run, so that it reaches no other program's receiver.
    int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(sink, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        perror("pipeline_bench: loopback socket");
        return {};
    }
    write_file(dir / "qel/vid_enc_cfg_720x480.txt",
               "multicast_address 127.0.0.1\nmulticast_port " + std::to_string(ntohs(sa.sin_port)) +
                   "\nmulticast_ttl 1\n"
               "i4_bit_rate 5000000\nu4_intra_prd 30\nbob_alg_en 0\n");
    write_file(dir / "interfaces", "iface lo inet static\n    address 127.0.0.1\n");
    mkfifo((dir / "tmp/ndctrl_console").c_str(), 0600);

    int fds[2];
    if (pipe(fds) != 0) {
        close(sink);
        return {};
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        close(sink);
        int log = open((dir / "encode.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 1);
        dup2(log, 2);
        setenv("SIMBOARD", dir.c_str(), 1);
        if (chdir(dir.c_str()) != 0)
            _exit(4);
        board::probe_start(size_t(kWarmupPictures + o.pictures) * 2 + 64);
        std::thread(monitor, fds[1], std::cref(o), scale).detach();
        std::vector<std::string> args = {"encode", "-v", "bench.264"};
        if (o.audio) {
            args.push_back("-a");
            args.push_back("bench.aac");
        }
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        encode_main(int(args.size()), argv.data());
        _exit(5);  // not reached: the monitor ends the process
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    double frame_s = 1001.0 / 30000.0 / scale;
    int timeout_ms = int((60 + 4 * frame_s * (kWarmupPictures + o.pictures)) * 1000);
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int k = poll(&p, 1, timeout_ms);
        if (k <= 0) {
            kill(pid, SIGKILL);
            text += "error=timed out\n";
            break;
        }
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got <= 0)
            break;
        text.append(buf, size_t(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(sink);

    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            kv[item.substr(0, eq)] = item.substr(eq + 1);
    }
    if (text.find("error=") != std::string::npos || kv.count("pictures") == 0) {
        printf("scale %3d: run failed (%s; child status %d); log: %s\n", scale,
               text.empty() ? "no figures" : text.substr(0, text.size() - 1).c_str(), status,
               (dir / "encode.log").c_str());
        return {};
    }
    return kv;
}

// "priority:ms," items in the order of creation, named after the system's
// threads: FIFO 99 the capture thread and, after the audio thread (97), the
// FPGA audio reader; 98 the video thread; 1 the caption receiver and the
// console; 0 the main thread (the watchdog) and the DSP trace thread.
std::string thread_names(const std::string &list)
{
    std::ostringstream out;
    std::stringstream in(list);
    std::string item;
    int rt_max_seen = 0, other = 0, low = 0;
    out.precision(3);
    while (std::getline(in, item, ',')) {
        size_t colon = item.find(':');
        if (colon == std::string::npos)
            continue;
        int priority = std::atoi(item.c_str());
        double ms = std::atof(item.c_str() + colon + 1);
        const char *name = "?";
        if (priority == 99)
            name = rt_max_seen++ == 0 ? "capture" : "fpga-audio";
        else if (priority == 98)
            name = "video";
        else if (priority == 97)
            name = "audio";
        else if (priority == 0)
            name = other++ == 0 ? "main" : "dsp-trace";
        else
            name = low++ == 0 ? "caption" : "console";
        out << name << " " << std::fixed << ms << "  ";
    }
    return out.str();
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--scales" && i + 1 < argc) {
            o.scales.clear();
            std::stringstream s(argv[++i]);
            std::string v;
            while (std::getline(s, v, ','))
                o.scales.push_back(std::max(1, std::min(1000, std::atoi(v.c_str()))));
        } else if (a == "--pictures" && i + 1 < argc) {
            o.pictures = std::max(30, std::atoi(argv[++i]));
        } else if (a == "--no-audio") {
            o.audio = false;
        } else if (a == "--pattern" && i + 1 < argc && (argv[i + 1] == std::string("bars") ||
                                                          argv[i + 1] == std::string("detail"))) {
            o.pattern = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: %s [--scales 1,2,4,6,8,10,12,16] [--pictures 600] [--no-audio] [--pattern bars|detail]\n",
                    argv[0]);
            exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    char tmpl[] = "/tmp/pipeline_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string root = tmpl;
    printf("pipeline_bench: NTSC 704x480, pattern %s, %s, %d pictures measured after %d, boards in %s\n",
           o.pattern.c_str(), o.audio ? "video and audio" : "video only", o.pictures, kWarmupPictures, root.c_str());
    printf("%5s %8s %6s %6s | %8s %8s %8s %8s | %7s %7s %7s %7s %7s\n", "scale", "pic/s", "missed", "ptsbad",
           "cpu/pic", "dsp/pic", "board", "own/pic", "lat.min", "lat.med", "lat.p90", "lat.p99", "lat.max");
    printf("%5s %8s %6s %6s | %8s %8s %8s %8s | %7s %7s %7s %7s %7s\n", "", "", "", "", "ms", "ms", "ms", "ms",
           "ms", "ms", "ms", "ms", "ms");
    struct Row {
        int scale;
        double fps, cpu, dsp, device, own, med, p99;
        bool sustained;
    };
    std::vector<Row> rows;
    for (int scale : o.scales) {
        auto kv = run(o, scale, root);
        if (kv.empty())
            break;
        auto num = [&](const char *k) { return std::atof(kv[k].c_str()); };
        double n = num("pictures");
        Row row{scale, n / num("wall_s"), num("cpu_ns") / n / 1e6, num("dsp_ns") / n / 1e6,
                num("device_ns") / n / 1e6, 0, num("lat_med"), num("lat_p99"), false};
        row.own = row.cpu - row.dsp - row.device;
        row.sustained = num("missed") == 0 && num("pts_steps_bad") == 0 && num("unmatched") == 0;
        printf("%5d %8.1f %6.0f %6.0f | %8.3f %8.3f %8.3f %8.3f | %7.2f %7.2f %7.2f %7.2f %7.2f%s\n", scale, row.fps,
               num("missed"), num("pts_steps_bad"), row.cpu, row.dsp, row.device, row.own, num("lat_min"), row.med,
               num("lat_p90"), row.p99, num("lat_max"), row.sustained ? "" : "  (not sustained)");
        printf("      CPU ms per picture by thread: %s\n", thread_names(kv["threads"]).c_str());
        if (o.audio)
            printf("      audio FIFO over the window: %.0f polls, longest gap between polls %.2f ms, highest level "
                   "%.0f of 1024, %.0f entries lost\n",
                   num("fifo_polls"), num("fifo_gap_ms"), num("fifo_level"), num("fifo_lost"));
        if (num("unmatched") > 0)
            printf("      %.0f pictures of the window had no record with their PTS\n", num("unmatched"));
        fflush(stdout);
        rows.push_back(row);
        if (!row.sustained)
            break;
    }
    const Row *best = nullptr;
    for (const Row &r : rows)
        if (r.sustained)
            best = &r;
    if (best == nullptr) {
        printf("no time scale sustained without a missed picture\n");
        return 1;
    }
    printf("largest sustained time scale: %d (%.1f pictures/s)\n", best->scale, best->fps);
    printf("system's own work per picture: %.3f ms (goal <= %.2f ms): %s\n", best->own, kOwnGoalMs,
           best->own <= kOwnGoalMs ? "met" : "MISSED");
    printf("capture to last record, median: %.2f ms (goal <= %.1f ms): %s\n", best->med, kLatencyGoalMs,
           best->med <= kLatencyGoalMs ? "met" : "MISSED");
    if (best->scale != 1 && rows.front().scale == 1)
        printf("at real time (scale 1): own work %.3f ms per picture (%s), median %.2f ms (%s); work paced by the\n"
               "wall clock (the FPGA audio reader's 500 us poll pause) weighs time_scale times more per picture\n",
               rows.front().own, rows.front().own <= kOwnGoalMs ? "met" : "missed", rows.front().med,
               rows.front().med <= kLatencyGoalMs ? "met" : "missed");
    std::filesystem::remove_all(root);
    return 0;
}

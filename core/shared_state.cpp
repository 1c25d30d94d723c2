#include "core/shared_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/board/dev.h"
#include "core/pthread_lock.h"

pthread_mutex_t gbl_mutex = PTHREAD_MUTEX_INITIALIZER;
int gbl_quit_flag = 0;
int gbl_quit_cause = GBL_QUIT_NONE;

std::atomic<int> global_debug{0};
std::atomic<int> global_debug_changed{0};

namespace {

// One dump state for the whole process, shared by every dump file. The lock
// serialises dumps from threads that overlap around a change of the level.
pthread_mutex_t dump_mutex = PTHREAD_MUTEX_INITIALIZER;
int dump_fd = -1;
int dump_count = 0;

// Priority-inheriting (life_cnt_init): the video thread waits for it while the
// watchdog in main, below every real-time thread, may hold it, and the audio
// thread would run in between.
pthread_mutex_t life_cnt_mutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t life_cnt = 0;
uint32_t last_life_cnt = 0;  // touched only by the watchdog

// A default mutex, not priority-inheriting: its users are the video thread and
// the audio thread, with no priority between theirs, so no third thread can
// run while one waits for the other. A waiter sleeps for the other's encode
// rather than spinning in the kernel's inheritance path while it runs.
pthread_mutex_t dsp_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> dsp_exit_pending{false};


// Writes all len bytes (a short write goes on where it stopped).
bool write_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = dev::write(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// Reports a failed write of write_data_file and closes its file.
int write_failed(FILE *fp)
{
    printf("Error writing the encoded data\n");
    if (fp != nullptr)
        fclose(fp);
    return -2;
}

}  // namespace

// Opens a data file under /tmp for writing, created or truncated, without
// following a symbolic link planted at its name and without blocking on a
// planted FIFO; anything but a regular file is refused.
int open_data_file(const char *path)
{
    int fd = dev::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        dev::close(fd);
        return -1;
    }
    return fd;
}

int dump_debug_data(const char *path, const void *data, int len, int cap)
{
    if (path == nullptr || len < 0 || (data == nullptr && len > 0))
        return -1;
    PthreadLock g(dump_mutex);
    if (global_debug_changed.load(std::memory_order_relaxed)) {
        dump_count = 0;
        global_debug_changed.store(0, std::memory_order_relaxed);
    }
    if (dump_count >= cap)
        return 0;
    if (dump_fd < 0) {
        dump_fd = open_data_file(path);
        if (dump_fd < 0) {
            printf("Failed to open %s for writing\n", path);
            return -1;
        }
    }
    if (!write_all(dump_fd, data, size_t(len))) {
        printf("Error writing the encoded data\n");
        return -1;
    }
    dump_count += len;
    printf("%d captured data saved\n", len);
    if (dump_count >= cap) {
        printf("Capturing Done!!!\n");
        dev::close(dump_fd);
        dump_fd = -1;
    }
    return 0;
}

void gbl_mutex_init(void)
{
    // Taken by the real-time threads (the FPGA audio reader at every poll, at
    // the top priority) and by main, the console and the caption receiver
    // below them all: a holder of those would wait for the video and audio
    // threads' encodes in between.
    pi_mutex_init(&gbl_mutex);
}

void life_cnt_init(void)
{
    pi_mutex_init(&life_cnt_mutex);
}

void life_cnt_inc(void)
{
    PthreadLock g(life_cnt_mutex);
    life_cnt++;
}

uint32_t life_cnt_get(void)
{
    PthreadLock g(life_cnt_mutex);
    return life_cnt;
}

int is_life_cnt_changed(void)
{
    uint32_t current = life_cnt_get();
    if (global_debug == 5)
        printf("last_life_cnt = %u, current_life_cnt = %u\n", last_life_cnt, current);
    if (current == last_life_cnt)
        return 0;
    last_life_cnt = current;
    return 1;
}

int dsp_lock_init(void)
{
    dsp_exit_pending = false;
    return pthread_mutex_init(&dsp_mutex, nullptr) == 0 ? 0 : -1;
}

void dsp_lock(void)
{
    pthread_mutex_lock(&dsp_mutex);
    if (dsp_exit_pending) {
        // The process is ending: no call starts any more. The lock is not
        // fair, and a worker that calls back to back would take it again
        // before the exit's wait; it is handed on, and the worker waits for
        // the exit.
        pthread_mutex_unlock(&dsp_mutex);
        for (;;)
            pause();
    }
}

void dsp_unlock(void)
{
    pthread_mutex_unlock(&dsp_mutex);
}

void dsp_lock_for_exit(int cause)
{
    // A worker's call that ends from here on, failed by the exit's release of
    // the DSP, finds the stop under way and reports nothing.
    gbl_set_quit_cause(cause);
    // Never given back: the process ends. A call that has not returned within
    // the wait is a DSP that hangs (what the watchdog may be ending the
    // process for): the exit does not wait for it.
    dsp_exit_pending = true;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += DSP_EXIT_WAIT_S;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not intercept the clock-selecting wait: it is told
    // of the lock taken (or not) as it is of every other.
    __tsan_mutex_pre_lock(&dsp_mutex, __tsan_mutex_try_lock);
    const int r = pthread_mutex_clocklock(&dsp_mutex, CLOCK_MONOTONIC, &deadline);
    __tsan_mutex_post_lock(&dsp_mutex, r == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#else
    pthread_mutex_clocklock(&dsp_mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

int write_data_file(const char *path, const void *data, int len, const void *data2, int len2)
{
    int fd = open_data_file(path);
    FILE *fp = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (fp == nullptr) {
        if (fd >= 0)
            dev::close(fd);
        printf("Failed to open %s for writing\n", path);
        return -1;
    }
    // A block that writes nothing (empty, a negative length, no data) is a
    // failed write. It is reported once the blocks that carry data are
    // written, so that none of the data given is lost for it.
    struct Block {
        const void *data;
        int len;
    } blocks[2] = {{data, len}, {data2, len2}};
    const int nblocks = data2 != nullptr ? 2 : 1;
    int total = 0;
    bool wrote_nothing = false;
    for (int i = 0; i < nblocks; ++i) {
        const Block &b = blocks[i];
        if (b.data == nullptr || b.len <= 0) {
            wrote_nothing = true;
            continue;
        }
        if (fwrite(b.data, 1, size_t(b.len), fp) != size_t(b.len))
            return write_failed(fp);
        total += b.len;
    }
    if (wrote_nothing)
        return write_failed(fp);
    printf("%d captured data saved\n", total);
    return fclose(fp) == 0 ? 0 : write_failed(nullptr);
}

int is_capture_intr_runing(void)
{
    printf("Enter is_capture_intr_runing!!!\n");
    return 1;
}

// The command line: parse_command_line over any argument words.
//
// Input: the words after the program name, separated by zero bytes (at most
// 24). parse_command_line ends the process itself on a bad command line; here
// exit() is intercepted while it runs, so such an end returns to the harness
// with its status, which must be 0 or 1. Every other exit() (the fuzzer's own)
// goes to the C library.
#include <dlfcn.h>
#include <getopt.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/startup.h"

namespace {

jmp_buf *exit_target = nullptr;  // set while parse_command_line runs

bool ends_with(const char *s, const char *tail)
{
    const size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

}  // namespace

extern "C" void exit(int status) noexcept
{
    if (exit_target != nullptr) {
        jmp_buf *target = exit_target;
        exit_target = nullptr;
        longjmp(*target, status == 0 ? 256 : status);
    }
    using exit_fn = void (*)(int);
    static exit_fn real_exit = reinterpret_cast<exit_fn>(dlsym(RTLD_NEXT, "exit"));
    real_exit(status);
    __builtin_unreachable();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One allocation per word, so that a read past a word's end is seen.
    std::vector<std::unique_ptr<char[]>> words;
    words.emplace_back(new char[7]);
    memcpy(words[0].get(), "encode", 7);
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    while (p < end && words.size() < 25) {
        const char *z = static_cast<const char *>(memchr(p, '\0', size_t(end - p)));
        const size_t n = z != nullptr ? size_t(z - p) : size_t(end - p);
        char *w = new char[n + 1];
        memcpy(w, p, n);
        w[n] = '\0';
        words.emplace_back(w);
        p += n + 1;
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.get());
    argv.push_back(nullptr);

    memset(video_std_string, 0, sizeof video_std_string);
    Args args;
    jmp_buf target;
    const int status = setjmp(target);
    if (status == 0) {
        exit_target = &target;
        parse_command_line(int(argv.size() - 1), argv.data(), &args);
        exit_target = nullptr;

        // Accepted: at least one file, never audio with speech, each file of its kind.
        if (args.videoFile == nullptr && args.audioFile == nullptr && args.speechFile == nullptr)
            abort();
        if (args.audioFile != nullptr && args.speechFile != nullptr)
            abort();
        if ((args.videoFile && !ends_with(args.videoFile, ".264")) ||
            (args.audioFile && !ends_with(args.audioFile, ".aac")) ||
            (args.speechFile && !ends_with(args.speechFile, ".g711")))
            abort();
    } else if (status != 256 && status != 1) {
        abort();  // a command line ends with status 0 or 1 only
    }
    if (strnlen(video_std_string, sizeof video_std_string) > 32)
        abort();
    return 0;
}

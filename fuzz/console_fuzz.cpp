// Console commands: the reads of the console pipe, as the console thread hands
// them to console_read_text (at most 128 bytes each, any bytes, zeros
// included), then the writer's going away (console_read_end).
//
// Input: a sequence of reads, each a length byte (taken modulo 129) and that
// many bytes (fewer at the end of the input). The debug level and the quit
// flag are reset before each input.
//
// Besides the invariants of the commands, what the reads print must be what
// the command texts of a plain byte-by-byte statement of the framing print:
// a text ends with its line end, at 128 bytes, at the end of a read whose
// text is shorter than 128 bytes, or when the writer goes away; a read with an
// empty text and nothing under way is one empty text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/shared_state.h"

namespace {

void reset_state()
{
    global_debug = 0;
    global_debug_changed = 0;
    pthread_mutex_lock(&gbl_mutex);
    gbl_quit_flag = 0;
    gbl_quit_cause = GBL_QUIT_NONE;
    pthread_mutex_unlock(&gbl_mutex);
}

// Everything printed on standard output while fn runs.
template <class Fn>
std::string printed(Fn fn)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&buf, &size);
    if (mem == nullptr)
        abort();
    FILE *saved = stdout;
    stdout = mem;
    fn();
    stdout = saved;
    fclose(mem);
    std::string out(buf, size);
    free(buf);
    return out;
}

std::vector<std::string> model_texts(const std::vector<std::string> &reads)
{
    std::vector<std::string> texts;
    std::string current;
    for (const std::string &read : reads) {
        const std::string text(read.c_str());  // up to the first zero byte
        if (text.empty() && current.empty())
            texts.push_back("");
        for (char c : text) {
            current += c;
            if (c == '\n' || current.size() == CONSOLE_CMD_MAX) {
                texts.push_back(current);
                current.clear();
            }
        }
        if (text.size() < CONSOLE_CMD_MAX && !current.empty()) {
            texts.push_back(current);
            current.clear();
        }
    }
    if (!current.empty())
        texts.push_back(current);
    return texts;
}

struct Effect {
    std::string out;
    int debug;
    int changed;
    int quit;
};

Effect effect_now(std::string out)
{
    return {std::move(out), global_debug.load(), global_debug_changed.load(), gbl_get_quit()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> reads;
    std::string all;  // the reads' texts one after the other
    for (size_t at = 0; at < size;) {
        const size_t wanted = data[at++] % (CONSOLE_CMD_MAX + 1);  // the length byte
        const size_t len = std::min(wanted, size - at);
        reads.emplace_back(reinterpret_cast<const char *>(data + at), len);
        all += reads.back().c_str();
        at += len;
    }

    reset_state();
    const Effect real = effect_now(printed([&] {
        for (const std::string &read : reads) {
            char text[CONSOLE_CMD_MAX + 1];
            memcpy(text, read.data(), read.size());
            text[read.size()] = '\0';
            console_read_text(text, read.size());
        }
        console_read_end();
    }));

    // A debug level is never negative and comes with the re-arm of the dumps;
    // only text holding "quit" stops the process.
    if (real.debug < 0 || (real.debug != 0 && real.changed == 0))
        abort();
    if (real.quit != 0 && all.find("quit") == std::string::npos)
        abort();

    reset_state();
    const Effect model = effect_now(printed([&] {
        for (const std::string &text : model_texts(reads))
            console_command(text.c_str(), text.size());
    }));
    if (real.out != model.out || real.debug != model.debug || real.changed != model.changed ||
        real.quit != model.quit)
        abort();
    return 0;
}

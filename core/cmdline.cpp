/*
 * Turns the program's arguments into an Args record and ends the process on any bad command line.
 * getopt_long hands each option to one switch; file options go through check_file, which looks the
 * extension up in the encode_engine codec lists, so an accepted file always comes with its codec
 * record. "-r" and "-z" write the shared video_std_string and gbl_bob_enable instead of Args. The
 * stored file names are the optarg pointers into argv, so argv must outlive the Args.
 */
#include "core/cmdline.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/startup.h"

namespace {

// Each extension list ends with a null pointer, which ends the inner loop of
// find_codec_by_extension.
const char *const speech_extensions[] = {".g711", nullptr};
const char *const audio_extensions[] = {".aac", nullptr};
const char *const video_extensions[] = {".264", nullptr};

// Each codec list ends with a record whose name is null; the outer search loop stops there.
const codec_record speech_codecs[] = {{"g711enc", speech_extensions}, {nullptr, nullptr}};
const codec_record audio_codecs[] = {{"aacheenc", audio_extensions}, {nullptr, nullptr}};
const codec_record video_codecs[] = {{"h264enc_1080p", video_extensions}, {nullptr, nullptr}};

const char usage_text[] =
    "Usage: encode [options]\n\n"
    "Options:\n"
    "-v | --videofile    Video file to record to\n"
    "-r | --resolution   Video resolution ('width'x'height') [1280x720]\n"
    "-b | --videobitrate Bit rate to encode video at [variable]\n"
    "-k | --keyboard     Enable keyboard interface [off]\n"
    "-t | --time         Number of seconds to run the demo [infinite]\n"
    "-o | --osd          Show demo data on an OSD [off]\n"
    "-i | --interface    Launch the demo interface when exiting [off]\n"
    "-h | --help         Print this message\n\n"
    "You must supply at least a video or a speech file or both\n"
    "with appropriate extensions for the file formats.\n\n";

// "-r" copies at most this many characters of its argument.
constexpr size_t video_std_text_max = 32;
// Keeps index video_std_text_max inside the array, so the terminator written after the strncpy for
// "-r" stays in bounds.
static_assert(video_std_text_max < sizeof video_std_string);

// The long option "Interlaced" has no letter.
constexpr int opt_interlaced = 0x100;

// A letter followed by ':' takes an argument, as with "t:"; a bare letter such as "k" takes none.
const char short_options[] = "s:a:v:r:b:p:u:kt:loihz";
// Long names map to the same letters as the short forms, so one switch serves both; getopt_long
// needs the closing all-zero entry.
const struct option long_options[] = {
    {"speechfile", required_argument, nullptr, 's'},
    {"audiofile", required_argument, nullptr, 'a'},
    {"videofile", required_argument, nullptr, 'v'},
    {"resolution", required_argument, nullptr, 'r'},
    {"videobitrate", required_argument, nullptr, 'b'},
    {"soundbitrate", required_argument, nullptr, 'p'},
    {"samplerate", required_argument, nullptr, 'u'},
    {"keyboard", no_argument, nullptr, 'k'},
    {"time", required_argument, nullptr, 't'},
    {"linein", no_argument, nullptr, 'l'},
    {"osd", no_argument, nullptr, 'o'},
    {"interface", no_argument, nullptr, 'i'},
    {"Interlaced", required_argument, nullptr, opt_interlaced},
    {"std480p60", no_argument, nullptr, 'z'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

struct file_kind {
    const char *title;  // in "... file without extension"
    const char *name;   // in "Unknown ... file extension"
    const codec_record *codecs;
};

// Checks a file option's extension (from the last '.' of the whole argument)
// against its kind's codec list; ends the process when it has none or it is unknown.
const codec_record *check_file(const char *arg, const file_kind &kind)
{
    // Uses the last '.' of the whole argument: "out.tmp.264" gives ".264", and "clip" with no dot
    // exits with status 1.
    const char *extension = strrchr(arg, '.');
    if (extension == nullptr) {
        fprintf(stderr, "%s file without extension: %s\n", kind.title, arg);
        exit(1);
    }
    // The comparison is exact and case-sensitive, so "clip.AAC" matches no audio codec.
    const codec_record *codec = find_codec_by_extension(extension, kind.codecs);
    if (codec == nullptr) {
        fprintf(stderr, "Unknown %s file extension: %s\n", kind.name, extension);
        exit(1);
    }
    return codec;
}

}  // namespace

const engine_desc encode_engine = {"encode1080p", speech_codecs, audio_codecs, video_codecs};

const codec_record *find_codec_by_extension(const char *extension, const codec_record *codecs)
{
    const codec_record *match = nullptr;
    // The loop goes on after a match, so a later record with the same extension replaces an
    // earlier one.
    for (const codec_record *c = codecs; c->name != nullptr; c++) {
        for (const char *const *e = c->fileExtensions; e != nullptr && *e != nullptr; e++) {
            if (strcmp(extension, *e) == 0)
                match = c;
        }
    }
    return match;
}

void print_usage(void)
{
    // The size minus one leaves out the array's terminating zero byte; a failed write is ignored.
    ssize_t r = write(STDERR_FILENO, usage_text, sizeof usage_text - 1);
    (void)r;
}

void parse_command_line(int argc, char *argv[], Args *argsp)
{
    const file_kind speech = {"Speech", "speech", encode_engine.speechCodecs};
    const file_kind audio = {"Audio", "audio", encode_engine.audioCodecs};
    const file_kind video = {"Video", "video", encode_engine.videoCodecs};

    // With glibc, an optind of 0 makes getopt_long start again from argv[1] and reset its internal
    // state.
    optind = 0;  // a full rescan, also when called more than once
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, short_options, long_options, &index);
        if (c == -1)
            break;
        switch (c) {
        case 's':
            // check_file runs first, so a rejected file ends the process before Args changes; when
            // an option is repeated, its last value wins.
            argsp->speechCodec = check_file(optarg, speech);
            argsp->speechFile = optarg;
            break;
        case 'a':
            argsp->audioCodec = check_file(optarg, audio);
            argsp->audioFile = optarg;
            printf("qelDbg: argsp->audioFile=%s\n", argsp->audioFile);
            break;
        case 'v':
            argsp->videoCodec = check_file(optarg, video);
            argsp->videoFile = optarg;
            break;
        case 'r':
            // strncpy leaves no terminator when the argument has 32 or more characters, so the
            // next line writes one; "1920x1080" is copied whole.
            strncpy(video_std_string, optarg, video_std_text_max);
            video_std_string[video_std_text_max] = '\0';
            break;
        case 'b':
            // atoi gives 0 for text that is not a number, and 0 leaves the configured rate in
            // place.
            argsp->videoBitRate = atoi(optarg);
            break;
        case opt_interlaced:
            argsp->Interlaced = atoi(optarg);
            break;
        case 'z':
            gbl_bob_enable = 0;
            break;
        case 'p':
        case 'u':
        case 'k':
        case 't':
        case 'l':
        case 'o':
        case 'i':
            break;  // accepted, no effect
        case 'h':
            print_usage();
            exit(0);
        // getopt_long returns '?' for an unknown option or a missing argument.
        default:  // getopt_long has printed its diagnostic
            print_usage();
            exit(1);
        }
    }
    // At least one of the video, audio and speech files must be given.
    if (argsp->videoFile == nullptr && argsp->audioFile == nullptr && argsp->speechFile == nullptr) {
        print_usage();
        exit(1);
    }
    // Audio and speech exclude each other: "-a x.aac -s y.g711" prints the usage and exits with
    // status 1.
    if (argsp->audioFile != nullptr && argsp->speechFile != nullptr) {
        print_usage();
        exit(1);
    }
}

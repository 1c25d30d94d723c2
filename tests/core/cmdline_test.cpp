// Command lines that are accepted and what they set; codec lookup by extension.
// (Command lines that end the process are run on the real program end to end.)
#include "core/cmdline.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/startup.h"
#include "tests/core/test_util.h"

namespace {

using core_test::stdout_of;

// Owns argv storage for one parse (optarg points into it).
struct Argv {
    // The argument texts, with "encode" put first as the program name so that the parser finds the
    // options from index 1 on.
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit Argv(std::initializer_list<const char *> args)
    {
        words.emplace_back("encode");
        for (const char *a : args)
            words.emplace_back(a);
        // Pointers are taken only after every word is in place, because adding a word later could
        // move the strings and leave earlier pointers dangling.
        for (std::string &w : words)
            ptrs.push_back(w.data());
        // argv ends in a null pointer as C requires, but argc() counts only the words, so the
        // terminator is not counted.
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
};

// Runs the parser on a fresh Args with standard output captured, and printed, when given, receives
// that output. File names in the result point into a's words, so each test keeps its Argv alive
// while it reads the returned Args.
Args parse(Argv &a, std::string *printed = nullptr)
{
    Args args;
    std::string out = stdout_of([&] { parse_command_line(a.argc(), a.ptrs.data(), &args); });
    if (printed)
        *printed = out;
    return args;
}

TEST(CommandLine, FileOptionsSetTheirPaths)
{
    Argv a{"-v", "clip.264"};
    Args args = parse(a);
    EXPECT_STREQ(args.videoFile, "clip.264");
    ASSERT_NE(args.videoCodec, nullptr);
    // The codec follows from the file's extension: .264 selects the video record named
    // h264enc_1080p.
    EXPECT_STREQ(args.videoCodec->name, "h264enc_1080p");
    EXPECT_EQ(args.audioFile, nullptr);
    EXPECT_EQ(args.speechFile, nullptr);

    std::string out;
    Argv b{"--audiofile", "music.aac"};
    args = parse(b, &out);
    EXPECT_STREQ(args.audioFile, "music.aac");
    // The long form of the audio option also prints this debug line, which is why parse can hand
    // back what was printed.
    EXPECT_EQ(out, "qelDbg: argsp->audioFile=music.aac\n");

    Argv c{"-s", "talk.g711"};
    args = parse(c);
    EXPECT_STREQ(args.speechFile, "talk.g711");
    ASSERT_NE(args.speechCodec, nullptr);

    // A later file option of a kind replaces the earlier one; words that are no options are ignored.
    Argv d{"stray", "-v", "/data/a.264", "word", "--videofile=b.264", "-a", "dir.x/m.aac"};
    args = parse(d);
    EXPECT_STREQ(args.videoFile, "b.264");
    EXPECT_STREQ(args.audioFile, "dir.x/m.aac");
}

TEST(CommandLine, ValueOptions)
{
    // Each case owns its Argv, so the strings it parses live as long as the case does.
    struct Case {
        const char *rule;
        Argv argv;
        int32_t bit_rate, interlaced;
    } cases[] = {
        {"short bit rate", Argv{"-v", "a.264", "-b", "3000000"}, 3000000, 0},
        {"long bit rate after '='", Argv{"--videobitrate=3000000", "-v", "a.264"}, 3000000, 0},
        {"bit rate that is no number", Argv{"-b", "fast", "-v", "a.264"}, 0, 0},
        {"negative bit rate is kept as given", Argv{"-b", "-7", "-v", "a.264"}, -7, 0},
        {"Interlaced as next word", Argv{"--Interlaced", "1", "-v", "a.264"}, 0, 1},
        {"Interlaced after '='", Argv{"--Interlaced=2", "-v", "a.264"}, 0, 2},
        {"options without effect", Argv{"-p", "1", "-u", "2", "-k", "-t", "3", "-l", "-o", "-i", "-v", "a.264"}, 0, 0},
    };
    // The loop takes cases by non-const reference because parse needs a mutable Argv; the last
    // case shows that the listed options leave both fields at 0.
    for (Case &c : cases) {
        Args args = parse(c.argv);
        EXPECT_EQ(args.videoBitRate, c.bit_rate) << c.rule;
        EXPECT_EQ(args.Interlaced, c.interlaced) << c.rule;
        EXPECT_STREQ(args.videoFile, "a.264") << c.rule;
    }
}

TEST(CommandLine, ResolutionTextAndDeinterlaceSwitch)
{
    Argv a{"-r", "__PAL__", "-v", "a.264"};
    parse(a);
    // video_std_string is global and keeps its text from one parse to the next, so each check
    // reads what the parse just before it left.
    EXPECT_STREQ(video_std_string, "__PAL__");

    // At most 32 characters are kept.
    std::string long_text(40, 'R');
    Argv b{"--resolution", long_text.c_str(), "-v", "a.264"};
    parse(b);
    // A 40-character text is cut to its first 32 characters.
    EXPECT_EQ(std::string(video_std_string), std::string(32, 'R'));

    // Any length is safe.
    std::string huge(100000, 'x');
    Argv c{"-r", huge.c_str(), "-v", "a.264"};
    parse(c);
    EXPECT_EQ(strlen(video_std_string), 32u);
    // Puts a short known text back so that later tests do not start from the 32 characters left by
    // the huge one.
    strcpy(video_std_string, "__NTSC__");

    // Set first, so that reading 0 afterwards shows that -z cleared it.
    gbl_bob_enable = 1;
    Argv d{"-z", "-v", "a.264"};
    parse(d);
    EXPECT_EQ(gbl_bob_enable, 0);
}

TEST(CommandLine, CodecByExtension)
{
    const codec_record *video = encode_engine.videoCodecs;
    struct Case {
        const char *extension;
        bool found;
    } cases[] = {
        {".264", true}, {".H264", false}, {".264X", false}, {"264", false}, {".26", false}, {"", false},
    };
    // Matching is exact and case-sensitive: an upper-case letter, an extra character, a missing
    // dot, a shorter text and an empty text each find nothing.
    for (const Case &c : cases)
        EXPECT_EQ(find_codec_by_extension(c.extension, video) != nullptr, c.found) << c.extension;
    EXPECT_STREQ(find_codec_by_extension(".aac", encode_engine.audioCodecs)->name, "aacheenc");
    // Each kind has its own list, so an audio extension is not found among the video codecs.
    EXPECT_EQ(find_codec_by_extension(".aac", encode_engine.videoCodecs), nullptr);
    EXPECT_NE(find_codec_by_extension(".g711", encode_engine.speechCodecs), nullptr);
    EXPECT_STREQ(encode_engine.name, "encode1080p");

    // Every extension of every record is compared; the last match wins.
    const char *const first[] = {".a", ".b", nullptr};
    const char *const second[] = {".c", ".b", nullptr};
    // The extension arrays end in a null pointer and the record list in an all-null record; .b
    // sits in both records and .a only in the first, so the two lookups tell the last match from
    // the first.
    const codec_record list[] = {{"one", first}, {"two", second}, {nullptr, nullptr}};
    EXPECT_STREQ(find_codec_by_extension(".b", list)->name, "two");
    EXPECT_STREQ(find_codec_by_extension(".a", list)->name, "one");
}

}  // namespace

// Console command texts: echo, replies, debug level and quit flag.
#include "core/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/shared_state.h"

namespace {

// A level that no case sets: a case that must leave global_debug alone expects it to be 77
// afterwards, and both run helpers store it before every command.
constexpr int UNTOUCHED = 77;

struct CommandCase {
    const char *rule;
    std::string text;    // one read, as it came from the pipe
    std::string output;  // everything printed on standard output
    int debug;           // global_debug afterwards
    int changed;         // global_debug_changed afterwards
};

// Resets the level and its changed flag before each command so that no case sees another's result,
// then returns all that console_command printed. The size is passed along with the text, so a text
// holding a zero byte reaches it whole.
std::string run_command(const std::string &text)
{
    global_debug = UNTOUCHED;
    global_debug_changed = 0;
    testing::internal::CaptureStdout();
    console_command(text.c_str(), text.size());
    return testing::internal::GetCapturedStdout();
}

// Builds a debug command of n words: the three of "encoder debug 5", then w3 up to w(n-1), so
// words(5) is "encoder debug 5 w3 w4\n". It is used to probe the limit of 30 words.
std::string words(int n)
{
    std::string s = "encoder debug 5";
    for (int i = 3; i < n; i++)
        s += " w" + std::to_string(i);
    return s + "\n";
}

TEST(ConsoleCommand, TableOfCommandTexts)
{
    const std::string illegal = "Illegal Command!!!\n";
    // Each text is echoed as "CMD>> ", the text and a line end, so a text ending in \n shows a
    // blank line. The big numbers make any wrap visible: 4294970296 is 2^32 + 3000 and would wrap
    // to level 3000, and -4294967296 is -2^32 and would wrap to 0, a valid level. Instead the
    // first gives 2147483647 and the second leaves the level unset.
    const CommandCase cases[] = {
        {"debug level set, echo keeps the line end", "encoder debug 3000\n",
         "CMD>> encoder debug 3000\n\nglobal_debug == 3000\n", 3000, 1},
        {"debug level 0 is a level", "encoder debug 0", "CMD>> encoder debug 0\nglobal_debug == 0\n", 0, 1},
        {"negative level: echo only", "encoder debug -1\n", "CMD>> encoder debug -1\n\n", UNTOUCHED, 0},
        {"number read as atol: x gives 0", "encoder debug x\n",
         "CMD>> encoder debug x\n\nglobal_debug == 0\n", 0, 1},
        {"number read as atol: leading digits", "encoder debug 12abc\n",
         "CMD>> encoder debug 12abc\n\nglobal_debug == 12\n", 12, 1},
        {"a number beyond 32 bits does not wrap into another level", "encoder debug 4294970296\n",
         "CMD>> encoder debug 4294970296\n\nglobal_debug == 2147483647\n", 2147483647, 1},
        {"a number just beyond the level's range stays positive", "encoder debug 3000000000\n",
         "CMD>> encoder debug 3000000000\n\nglobal_debug == 2147483647\n", 2147483647, 1},
        {"a large negative number stays negative: echo only", "encoder debug -4294967296\n",
         "CMD>> encoder debug -4294967296\n\n", UNTOUCHED, 0},
        {"tabs and carriage returns split words", "encoder\tdebug\r2002\r\n",
         "CMD>> encoder\tdebug\r2002\r\n\nglobal_debug == 2002\n", 2002, 1},
        {"words after the command are ignored", "encoder debug 3 quit now\n",
         "CMD>> encoder debug 3 quit now\n\nglobal_debug == 3\n", 3, 1},
        {"exact reset read is ignored silently", "encoder reset\n", "", UNTOUCHED, 0},
        {"reset with CR is no exact match", "encoder reset\r\n", "CMD>> encoder reset\r\n\n" + illegal,
         UNTOUCHED, 0},
        {"reset without line end is no exact match", "encoder reset", "CMD>> encoder reset\n" + illegal,
         UNTOUCHED, 0},
        {"stop: echo only", "encoder stop\n", "CMD>> encoder stop\n\n", UNTOUCHED, 0},
        {"words compare case-sensitively", "Encoder quit\n", "CMD>> Encoder quit\n\n" + illegal, UNTOUCHED, 0},
        {"unknown second word", "encoder start\n", "CMD>> encoder start\n\n" + illegal, UNTOUCHED, 0},
        {"text without words", " \t\r\n", "CMD>>  \t\r\n\n" + illegal, UNTOUCHED, 0},
        {"encoder without a second word", "encoder\n", "CMD>> encoder\n\n" + illegal, UNTOUCHED, 0},
        {"debug without its number", "encoder debug \n", "CMD>> encoder debug \n\n" + illegal, UNTOUCHED, 0},
        {"30 words are no excess", words(30), "CMD>> " + words(30) + "\nglobal_debug == 5\n", 5, 1},
        {"31 words: the first 30 are used", words(31),
         "CMD>> " + words(31) + "\ntoo many arguments(30)!\nglobal_debug == 5\n", 5, 1},
    };
    // Every case also checks the quit flag, which only ever goes one way, so only the last test
    // may set it.
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(run_command(c.text), c.output);
        EXPECT_EQ(global_debug, c.debug);
        EXPECT_EQ(global_debug_changed, c.changed);
        EXPECT_EQ(gbl_get_quit(), 0);
    }
}

TEST(ConsoleCommand, TextStopsAtItsFirstZeroByte)
{
    // A read that holds a zero byte is echoed and parsed up to it.
    const std::string text("encoder debug 4\0encoder quit\n", 29);
    // The explicit length 29 keeps the zero byte and the quit line inside the string, and the quit
    // flag staying 0 shows that nothing after the zero byte was parsed.
    EXPECT_EQ(run_command(text), "CMD>> encoder debug 4\nglobal_debug == 4\n");
    EXPECT_EQ(gbl_get_quit(), 0);
}

// One read, then the writer goes away.
std::string run_read(const std::string &text)
{
    global_debug = UNTOUCHED;
    global_debug_changed = 0;
    testing::internal::CaptureStdout();
    // console_read_text splits the read into lines and may hold back a trailing part, and
    // console_read_end carries out whatever is held.
    console_read_text(text.c_str(), text.size());
    console_read_end();
    return testing::internal::GetCapturedStdout();
}

TEST(ConsoleCommand, EveryLineOfAReadIsACommandInOrder)
{
    const std::string illegal = "Illegal Command!!!\n";
    // In the last case the read is 16 + 112 = 128 bytes, a full buffer with no final line end, so
    // the x's are held until console_read_end runs them as one text. That text is echoed without a
    // blank line because it has no line end.
    const CommandCase cases[] = {
        {"one line", "encoder debug 3\n", "CMD>> encoder debug 3\n\nglobal_debug == 3\n", 3, 1},
        {"two lines, carried out in order", "encoder debug 7\nencoder debug 9\n",
         "CMD>> encoder debug 7\n\nglobal_debug == 7\nCMD>> encoder debug 9\n\nglobal_debug == 9\n", 9, 1},
        {"an illegal line does not stop the next", "encoder bogus\nencoder debug 4\n",
         "CMD>> encoder bogus\n\n" + illegal + "CMD>> encoder debug 4\n\nglobal_debug == 4\n", 4, 1},
        {"text after the last line end is a command of its own", "encoder debug 6\nencoder debug 8",
         "CMD>> encoder debug 6\n\nglobal_debug == 6\nCMD>> encoder debug 8\nglobal_debug == 8\n", 8, 1},
        {"a reset line among others is ignored", "encoder reset\nencoder debug 2\n",
         "CMD>> encoder debug 2\n\nglobal_debug == 2\n", 2, 1},
        {"an empty line is a text without words", "encoder debug 5\n\n",
         "CMD>> encoder debug 5\n\nglobal_debug == 5\nCMD>> \n\n" + illegal, 5, 1},
        {"CR LF line ends", "encoder debug 1\r\nencoder stop\r\n",
         "CMD>> encoder debug 1\r\n\nglobal_debug == 1\nCMD>> encoder stop\r\n\n", 1, 1},
        {"the text ends at a zero byte", std::string("encoder debug 4\0encoder debug 9\n", 31),
         "CMD>> encoder debug 4\nglobal_debug == 4\n", 4, 1},
        {"an empty text is one illegal command", std::string("\0encoder debug 9\n", 17),
         "CMD>> \n" + illegal, UNTOUCHED, 0},
        // The text after the line end is held for the next read, which never
        // comes: the writer's going away ends it.
        {"a read that ends inside a long line", "encoder debug 9\n" + std::string(112, 'x'),
         "CMD>> encoder debug 9\n\nglobal_debug == 9\nCMD>> " + std::string(112, 'x') + "\n" + illegal, 9, 1},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.rule);
        // One call stands for one read from the pipe, and a read never holds more than
        // CONSOLE_CMD_MAX bytes.
        ASSERT_LE(c.text.size(), CONSOLE_CMD_MAX);
        EXPECT_EQ(run_read(c.text), c.output);
        EXPECT_EQ(global_debug, c.debug);
        EXPECT_EQ(global_debug_changed, c.changed);
        EXPECT_EQ(gbl_get_quit(), 0);
    }
}

std::string echo(const std::string &text)
{
    // Mirrors the console's echo of one text; level mirrors the line printed after a debug
    // command.
    return "CMD>> " + text + "\n";
}

std::string level(long n)
{
    return "global_debug == " + std::to_string(n) + "\n";
}

// Complete "encoder debug N" lines of `size` bytes together (16 to 30 bytes
// more than a multiple of 16): N = 1 each but the last, whose number takes the
// bytes left; and what they print.
struct Lines {
    std::string text;
    std::string out;
    long last;
};

// Worked for 119: lines of 16 bytes are added while at least 32 bytes remain, giving 6 lines and
// 96 bytes. The 23 bytes left make "encoder debug " (14 bytes), 8 digits and the line end, so last
// is 12345678. For 113 the last number is 12, and for 118 it is 1234567.
Lines debug_lines(size_t size)
{
    Lines l;
    const std::string one = "encoder debug 1\n";
    // Stopping once fewer than two lines' worth remain leaves at least 16 bytes for the last line,
    // enough for its 14-byte prefix, one digit and the line end.
    while (size - l.text.size() >= 2 * one.size())
        l.text += one, l.out += echo(one) + level(1);
    const std::string digits = "123456789012345";
    const std::string last = "encoder debug " + digits.substr(0, size - l.text.size() - 15) + "\n";
    // Skips the 14-byte "encoder debug " prefix; stol stops at the line end.
    l.last = std::stol(last.substr(14));
    l.text += last;
    l.out += echo(last) + level(l.last);
    return l;
}

struct ReadStep {
    bool writer_leaves;  // instead of a read: a read that returns 0
    std::string read;
    std::string out;     // printed by this read (or by the writer's going)
};

struct ReadsCase {
    const char *rule;
    std::vector<ReadStep> steps;
    int debug;  // global_debug afterwards
};

ReadStep read_of(std::string text, std::string out)
{
    return {false, std::move(text), std::move(out)};
}

ReadStep writer_leaves(std::string out)
{
    return {true, "", std::move(out)};
}

TEST(ConsoleCommand, TextCutByTheReadBufferIsJoinedToTheNextRead)
{
    const std::string illegal = "Illegal Command!!!\n";
    const Lines l119 = debug_lines(119), l118 = debug_lines(118), l113 = debug_lines(113);
    // With these sizes each first read is exactly a full buffer, for example 119 + 9 = 128 bytes,
    // so it ends in the middle of a command.
    ASSERT_EQ(l119.text.size() + std::string("encoder d").size(), CONSOLE_CMD_MAX);
    ASSERT_EQ(l118.text.size() + std::string("encoder re").size(), CONSOLE_CMD_MAX);
    ASSERT_EQ(l113.text.size() + std::string("encoder debug 4").size(), CONSOLE_CMD_MAX);
    // Worked numbers for the long-line case: the first read leaves 112 x's held and the second
    // adds 38. The resulting 150 bytes are cut into one text of 128 and a rest of 22 x's plus the
    // line end. In the case after it, the 112 held x's take the first 16 y's, and the remaining
    // 112 y's wait for the line end in the third read.
    const ReadsCase cases[] = {
        {"a command cut by the buffer is joined to its rest, then the next line",
         {read_of(l119.text + "encoder d", l119.out),
          read_of("ebug 17\nencoder debug 5\n", echo("encoder debug 17\n") + level(17) +
                                                   echo("encoder debug 5\n") + level(5))},
         5},
        {"the exact reset line cut in two is still ignored silently",
         {read_of(l118.text + "encoder re", l118.out), read_of("set\n", "")}, int(l118.last)},
        {"a shorter read without a line end is not cut: its text is carried out at once",
         {read_of("encoder debug 6", echo("encoder debug 6") + level(6)),
          read_of("encoder debug 8\n", echo("encoder debug 8\n") + level(8))},
         8},
        {"a full read without any line end is a text of its own at once",
         {read_of(std::string(128, 'x'), echo(std::string(128, 'x')) + illegal),
          read_of("encoder debug 3\n", echo("encoder debug 3\n") + level(3))},
         3},
        {"a line longer than the buffer stays two texts: 128 bytes and the rest",
         {read_of("encoder debug 9\n" + std::string(112, 'x'), echo("encoder debug 9\n") + level(9)),
          read_of(std::string(38, 'x') + "\n",
                  echo(std::string(128, 'x')) + illegal + echo(std::string(22, 'x') + "\n") + illegal)},
         9},
        {"a held text and a full read without a line end are cut at 128 bytes",
         {read_of("encoder debug 9\n" + std::string(112, 'x'), echo("encoder debug 9\n") + level(9)),
          read_of(std::string(128, 'y'), echo(std::string(112, 'x') + std::string(16, 'y')) + illegal),
          read_of("\n", echo(std::string(112, 'y') + "\n") + illegal)},
         9},
        {"the writer goes away after a cut text: the text is carried out on its own",
         {read_of(l113.text + "encoder debug 4", l113.out), writer_leaves(echo("encoder debug 4") + level(4))},
         4},
        {"the writer goes away with nothing held: nothing to do",
         {read_of("encoder debug 2\n", echo("encoder debug 2\n") + level(2)), writer_leaves("")}, 2},
        {"a full read whose text ends at a zero byte is not cut",
         {read_of("encoder debug 7" + std::string(1, '\0') + std::string(112, 'z'),
                  echo("encoder debug 7") + level(7))},
         7},
        {"a read with an empty text ends a held text, with no empty command of its own",
         {read_of(l119.text + "encoder d", l119.out), read_of(std::string(1, '\0'), echo("encoder d") + illegal)},
         int(l119.last)},
    };
    for (const ReadsCase &c : cases) {
        SCOPED_TRACE(c.rule);
        global_debug = UNTOUCHED;
        global_debug_changed = 0;
        // Steps run in order against the console's held text, which carries over from one call to
        // the next; that carry is what each case tests.
        for (size_t i = 0; i < c.steps.size(); i++) {
            const ReadStep &step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            ASSERT_LE(step.read.size(), CONSOLE_CMD_MAX);
            testing::internal::CaptureStdout();
            if (step.writer_leaves)
                console_read_end();
            else
                console_read_text(step.read.c_str(), step.read.size());
            EXPECT_EQ(testing::internal::GetCapturedStdout(), step.out);
        }
        EXPECT_EQ(global_debug, c.debug);
        EXPECT_EQ(gbl_get_quit(), 0);
        // Nothing is left held for the next case.
        testing::internal::CaptureStdout();
        console_read_end();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// Sets the quit flag, which stays set: keep this test last in the file.
TEST(ConsoleCommand, QuitSetsTheQuitFlag)
{
    // Quit is echoed but prints no level, and global_debug keeps the value it had.
    EXPECT_EQ(run_command("encoder quit\n"), "CMD>> encoder quit\n\n");
    EXPECT_EQ(global_debug, UNTOUCHED);
    EXPECT_EQ(gbl_get_quit(), 1);
    EXPECT_EQ(gbl_get_quit_cause(), GBL_QUIT_REQUEST) << "the operator's stop is no failure";
}

}  // namespace

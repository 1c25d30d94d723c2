// Console command texts: echo, replies, debug level and quit flag.
#include "core/console.h"

#include <gtest/gtest.h>

#include <string>

#include "core/shared_state.h"

namespace {

constexpr int UNTOUCHED = 77;

struct CommandCase {
    const char *rule;
    std::string text;    // one read, as it came from the pipe
    std::string output;  // everything printed on standard output
    int debug;           // global_debug afterwards
    int changed;         // global_debug_changed afterwards
};

std::string run_command(const std::string &text)
{
    global_debug = UNTOUCHED;
    global_debug_changed = 0;
    testing::internal::CaptureStdout();
    console_command(text.c_str(), text.size());
    return testing::internal::GetCapturedStdout();
}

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
    EXPECT_EQ(run_command(text), "CMD>> encoder debug 4\nglobal_debug == 4\n");
    EXPECT_EQ(gbl_get_quit(), 0);
}

std::string run_read(const std::string &text)
{
    global_debug = UNTOUCHED;
    global_debug_changed = 0;
    testing::internal::CaptureStdout();
    console_read_text(text.c_str(), text.size());
    return testing::internal::GetCapturedStdout();
}

TEST(ConsoleCommand, EveryLineOfAReadIsACommandInOrder)
{
    const std::string illegal = "Illegal Command!!!\n";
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
        // A line longer than one read: the first read's 128 bytes are a text of
        // their own, the rest comes as the next read.
        {"a read that ends inside a long line", "encoder debug 9\n" + std::string(112, 'x'),
         "CMD>> encoder debug 9\n\nglobal_debug == 9\nCMD>> " + std::string(112, 'x') + "\n" + illegal, 9, 1},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_LE(c.text.size(), CONSOLE_CMD_MAX);
        EXPECT_EQ(run_read(c.text), c.output);
        EXPECT_EQ(global_debug, c.debug);
        EXPECT_EQ(global_debug_changed, c.changed);
        EXPECT_EQ(gbl_get_quit(), 0);
    }
}

// Sets the quit flag, which stays set: keep this test last in the file.
TEST(ConsoleCommand, QuitSetsTheQuitFlag)
{
    EXPECT_EQ(run_command("encoder quit\n"), "CMD>> encoder quit\n\n");
    EXPECT_EQ(global_debug, UNTOUCHED);
    EXPECT_EQ(gbl_get_quit(), 1);
    EXPECT_EQ(gbl_get_quit_cause(), GBL_QUIT_REQUEST) << "the operator's stop is no failure";
}

}  // namespace

// Video writer: access units, caption SEI, DTS, status documents, the
// statistics point with the driver-clock re-seed, and the audio entry.
//
// Each case runs in a child process with a fresh output on the simulated
// streaming driver, which also writes the stream to a capture file.
#include "output/video_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "output/mpegts.h"
#include "output/mux_locks.h"
#include "output/status_xml.h"
#include "output/streamer.h"
#include "platform/board/settings.h"
#include "tests/output/child_process.h"
#include "tests/output/ts_reader.h"
#include "video/captions.h"

using testing_child::Outcome;
using testing_child::run_in_child;
using ts_reader::Pes;

namespace {

// A PTS or DTS holds 33 bits, so expected timestamps that wrap are reduced with this mask; for
// example (1000 - 3003) & kMask33 = 8589932589, which is 2^33 - 2003.
constexpr uint64_t kMask33 = (uint64_t(1) << 33) - 1;

// Each case gets its own temporary directory holding the capture file. run() sets up the output in
// a child process and runs the body there; stream() reads the capture back in the parent after the
// child has exited.
class VideoWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::string(::testing::TempDir()) + "writer-XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX of dir_ in place, so dir_ must hold the template
        // before the call. If the directory cannot be made, the case fails here.
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        capture_ = dir_ + "/ts.bin";
    }
    // Removes the whole directory, including the capture and the tmp directory that the dump case
    // creates inside it.
    void TearDown() override { system(("rm -rf " + dir_).c_str()); }

    // The output as the stream set-up leaves it, then body; the stream header
    // is dropped from the capture so that it holds what body wrote.
    Outcome run(const std::function<void()> &body, const char *rate = "5000000")
    {
        // The marker is printed just before body, so everything the power-up and driver set-up
        // printed is cut from o.out and tests compare only what body printed.
        static const std::string kMark = "--- set-up done ---\n";
        // The child returns 98 when the output cannot be opened and 0 once body has finished;
        // tests read this through o.status.
        Outcome o = run_in_child([&] {
            board::Settings s;
            s.kudp_capture = capture_;
            // With the clock stepped, the driver clock stays where kudp_set_pcr put it. The
            // statistics case relies on this when it expects UPTS to be exactly 0.
            s.clock_stepped = true;  // the driver's clock moves only as the test sets it
            board::power_up(s);
            // The rate is passed through as text; the PSI case also passes "-1" and "0" to reach
            // the driver's fallback rate.
            kudp_setup("127.0.0.1", "127.0.0.1", "9", "64", rate);
            if (open_output("127.0.0.1", "9") != 0)
                return 98;
            // Emptying the capture after the output is open drops the stream header. PES index 0
            // in every case is therefore the first thing body wrote.
            truncate(capture_.c_str(), 0);
            status_set_root_name("KorvelQXM");
            // 20 matches the number of triples in the template that caption_sei builds.
            cc_sei_init(20);
            printf("%s", kMark.c_str());
            body();
            return 0;
        });
        // Only what body printed.
        size_t at = o.out.find(kMark);
        // If the marker never appears, the child stopped before body, and the prefix makes every
        // output comparison fail visibly.
        o.out = at == std::string::npos ? "set-up failed: " + o.out : o.out.substr(at + kMark.size());
        return o;
    }

    std::vector<Pes> stream() { return ts_reader::pes_packets(ts_reader::read_file(capture_)); }

    std::string dir_;
    std::string capture_;
};

// An access unit of n bytes in a media buffer: an H.264-looking start, then a count.
Buffer_Handle access_unit(int n, uint8_t seed = 0)
{
    // A buffer of at least one byte is created so that a zero-length access unit still has a
    // buffer; the used count set below is then 0.
    Buffer_Handle b = Buffer_create(n > 0 ? n : 1, &Buffer_Attrs_DEFAULT);
    auto *p = reinterpret_cast<uint8_t *>(Buffer_getUserPtr(b));
    // Bytes run seed, seed+1, … and wrap modulo 256. au_bytes builds the same sequence so payloads
    // can be compared.
    for (int i = 0; i < n; ++i)
        p[i] = uint8_t(seed + i);
    Buffer_setNumBytesUsed(b, n);
    return b;
}

// The same bytes as access_unit(n, seed), as a string for comparison with a PES payload.
std::string au_bytes(int n, uint8_t seed = 0)
{
    std::string s(size_t(n), '\0');
    for (int i = 0; i < n; ++i)
        s[size_t(i)] = char(uint8_t(seed + i));
    return s;
}

void queue_caption(const uint8_t (&cc)[4])
{
    // The caption ring is initialised on the first queued entry only; later calls just append one
    // 4-byte entry.
    if (!gblSdccb.init_flag)
        frm_buf_init(&gblSdccb, CC_RING_SLOT_SIZE, CC_RING_SLOTS, 0);
    frm_buf_write(&gblSdccb, cc, 4);
}

// The caption SEI of the template of 20 triples carrying the pairs of cc.
std::string caption_sei(const uint8_t (&cc)[4])
{
    // The explicit length 17 is needed because the literal contains zero bytes, and a plain
    // C-string constructor would stop at the first one. The result is 17 fixed bytes + 6 for the
    // two pairs + 54 filler + 2 trailing = 79 bytes.
    std::string sei = std::string("\x00\x00\x00\x01\x06\x04\x47\xB5\x00\x31\x47\x41\x39\x34\x03\xD4\xFF", 17);
    sei += {'\xFC', char(cc[0]), char(cc[1]), '\xFD', char(cc[2]), char(cc[3])};
    // 18 filler triples plus the two triples that carry the pairs make the 20 set by cc_sei_init.
    for (int k = 0; k < 18; ++k)
        sei += "\xF8\x80\x80";
    sei += "\xFF\x80";
    return sei;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search resumes one byte after each hit, so overlapping occurrences are also counted.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(VideoWriter, AccessUnitThenItsStatusDocumentWithTheSamePtsAndDtsOfThePrevious)
{
    Outcome o = run([] {
        video_write(access_unit(1000, 1), 3003);
        video_write(access_unit(300, 2), 4504);  // two fields of one picture
        // 2^33 + 6006 is reduced to 6006, so the step from 4504 is 1502 and no error is printed.
        video_write(access_unit(5, 3), (uint64_t(1) << 33) + 6006);  // only 33 bits count
    });
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "") << "steps of 3003 and 1501 raise no PTS error";

    std::vector<Pes> pes = stream();
    // Each access unit yields two PES packets, its video PES and then its status document, so
    // three units give six.
    ASSERT_EQ(pes.size(), 6u);
    const struct {
        uint64_t pts, dts;
        int size;
        uint8_t seed;
    } expected[] = {{3003, 0, 1000, 1}, {4504, 3003, 300, 2}, {6006, 4504, 5, 3}};  // first: PTS - 3003
    for (int i = 0; i < 3; ++i) {
        const Pes &video = pes[size_t(2 * i)];
        const Pes &status = pes[size_t(2 * i + 1)];
        EXPECT_EQ(video.pid, 0x100);
        EXPECT_EQ(video.stream_id, 0xE0);
        EXPECT_EQ(video.pts, expected[i].pts);
        EXPECT_TRUE(video.has_dts);
        EXPECT_EQ(video.dts, expected[i].dts);
        EXPECT_EQ(video.payload, au_bytes(expected[i].size, expected[i].seed)) << "sent unchanged, no SEI";
        EXPECT_EQ(status.pid, 0x264);
        EXPECT_EQ(status.stream_id, 0xBD);
        EXPECT_EQ(status.pts, expected[i].pts);
        EXPECT_FALSE(status.has_dts);
        // rfind with position 0 matches only at the start, so this checks that the payload begins
        // with the declaration and root tag.
        EXPECT_EQ(status.payload.rfind("<?xml version=\"1.0\" ?>\n<KorvelQXM>\n", 0), 0u) << status.payload;
        EXPECT_NE(status.payload.find("<Attribute Name=\"PTS\" Value=\"" + std::to_string(expected[i].pts) +
                                      "\" Type=\"LongLong\"/>\n"),
                  std::string::npos);
    }
    // Only the first document is complete; the documents that follow carry the shorter set counted
    // below.
    EXPECT_EQ(count(pes[1].payload, "<Fault "), 5);
    EXPECT_EQ(count(pes[1].payload, "CC608"), 2) << "the first document carries every item";
    EXPECT_EQ(count(pes[3].payload, "<"), 12) << "declaration, root, nine elements, closing tag";
    EXPECT_EQ(count(pes[3].payload, "CC608"), 0);
}

TEST_F(VideoWriter, EmptyAccessUnitIsDroppedAndNegativeCountRefused)
{
    Outcome o = run([] {
        // The empty unit returns 0 after the drop message. The negative count returns -1 and is
        // printed after the refusal message with no newline of its own.
        printf("%d|", video_write(access_unit(0), 3003));
        Buffer_Handle bad = access_unit(10);
        Buffer_setNumBytesUsed(bad, -1);
        printf("%d|", video_write(bad, 3003));
        video_write(access_unit(10), 6006);
    });
    EXPECT_EQ(o.out, "Frame dropped because size is 0\n0|Error when reading video buffer. exit.-1|");
    std::vector<Pes> pes = stream();
    ASSERT_EQ(pes.size(), 2u) << "nothing sent for the dropped and the refused access unit";
    EXPECT_EQ(pes[0].pts, 6006u);
    // Neither the dropped nor the refused unit counts as the first, so the unit at 6006 gets DTS
    // 6006 − 3003.
    EXPECT_EQ(pes[0].dts, 3003u) << "still the first access unit: one frame before its PTS";
}

TEST_F(VideoWriter, FirstAccessUnitIsDecodedOneFrameBeforeItIsShown)
{
    Outcome o = run([] {
        // 1000 − 3003 is negative, so the DTS wraps to 2^33 − 2003.
        video_write(access_unit(10), 1000);          // DTS wraps below 0
        video_write(access_unit(10), 4003);
    });
    EXPECT_EQ(o.out, "") << "the first step is still measured from 0";
    std::vector<Pes> pes = stream();
    ASSERT_EQ(pes.size(), 4u);
    EXPECT_EQ(pes[0].dts, (1000 - 3003) & kMask33);
    EXPECT_EQ(pes[2].dts, 1000u);

    // A fresh child starts again from a previous PTS of 0. A first step of 5400026 is reported as
    // an error, but the DTS is still 5400026 − 3003 = 5397023.
    Outcome o2 = run([] { video_write(access_unit(10), 5400026); });
    EXPECT_EQ(o2.out, "PTS ERROR, last(0), current(5400026), diff(5400026)\n");
    pes = stream();
    ASSERT_EQ(pes.size(), 2u);
    EXPECT_EQ(pes[0].dts, 5397023u);
}

TEST_F(VideoWriter, PtsErrorOnLargeStepsAndBackwardsButNotAcrossTheWrap)
{
    Outcome o = run([] {
        video_write(access_unit(10), 9000);              // first: step 9000 from 0
        // kMask33 − 1000 = 8589933591, which is 8589924591 ahead of 9000.
        video_write(access_unit(10), kMask33 - 1000);    // far ahead
        // Across the wrap the step is 500 + (2^33 − 8589933591) = 1501, so no error is printed.
        // The next error line shows that last was updated to 500.
        video_write(access_unit(10), 500);               // wraps: step 1501
        // 400 − 500 is printed as an unsigned 64-bit value: 2^64 − 100.
        video_write(access_unit(10), 400);               // backwards
    });
    EXPECT_EQ(o.out, "PTS ERROR, last(0), current(9000), diff(9000)\n"
                     "PTS ERROR, last(9000), current(8589933591), diff(8589924591)\n"
                     "PTS ERROR, last(500), current(400), diff(18446744073709551516)\n");
}

TEST_F(VideoWriter, QueuedCaptionGoesInFrontOfOneAccessUnitAndIntoItsStatusDocument)
{
    Outcome o = run([] {
        // The status document shows these bytes as 0x1420 and 0x142c, which is 0x94 with its top
        // bit cleared followed by the second byte.
        const uint8_t cc[4] = {0x94, 0x20, 0x94, 0x2c};
        queue_caption(cc);
        // At this level the writer prints the entry it takes from the ring, as the expected
        // "cc_num=1" line shows.
        global_debug = 3007;
        video_write(access_unit(100, 7), 3003);
        video_write(access_unit(100, 8), 6006);
        // 0 shows that the first access unit used up the single queued entry.
        printf("ring %d", frm_buf_check(&gblSdccb));
    });
    EXPECT_EQ(o.out, "cc_num=1, CC:[94][20][94][2c]\nring 0");
    std::vector<Pes> pes = stream();
    ASSERT_EQ(pes.size(), 4u);

    std::string sei = caption_sei({0x94, 0x20, 0x94, 0x2c});
    ASSERT_EQ(sei.size(), 79u);
    // The unit's bytes 7, 8, … begin with no start code, so the SEI goes in front of the whole
    // unit.
    EXPECT_EQ(pes[0].payload, sei + au_bytes(100, 7));
    EXPECT_NE(pes[1].payload.find("<Attribute Name=\"CC608 Field1\" Value=\"0x1420\" Type=\"Integer\"/>\n"
                                  "<Attribute Name=\"CC608 Field2\" Value=\"0x142c\" Type=\"Integer\"/>\n"),
              std::string::npos)
        << pes[1].payload;

    EXPECT_EQ(pes[2].payload, au_bytes(100, 8)) << "the entry was used up: no SEI";
    EXPECT_EQ(count(pes[3].payload, "CC608"), 0);
}

TEST_F(VideoWriter, CaptionSeiGoesBehindTheDelimiterAndTheParameterSetsThatFollowIt)
{
    using namespace std::string_literals;
    const std::string aud4 = "\0\0\0\1\x09\xF0"s, aud3 = "\0\0\1\x09\x10"s;
    const std::string sps = "\0\0\0\1\x67\x64\x00\x1E"s, pps = "\0\0\0\1\x68\xEE\x3C\x80"s;
    const std::string sps1 = "\0\0\1\x27\x4D\x40\x1F"s, pps1 = "\0\0\1\x28\xCE\x38\x80"s;  // nal_ref_idc 1
    const std::string slice = "\0\0\1\x65\x88\x84\x00\x21"s, p_slice = "\0\0\1\x41\x9A\x02"s;
    const std::string other_sei = "\0\0\0\1\x06\x05\x01\x00\x80"s;
    const struct {
        const char *rule;
        std::string before;  // what goes in front of the SEI
        std::string after;   // what follows it
    } cases[] = {
        {"delimiter, SPS, PPS, IDR slice", aud4 + sps + pps, slice},
        {"delimiter, SPS, PPS, the encoder's own SEI", aud4 + sps + pps, other_sei + slice},
        {"delimiter and SPS only", aud4 + sps, slice},
        {"delimiter and PPS only", aud4 + pps, p_slice},
        {"three-byte start codes, nal_ref_idc 1", aud3 + sps1 + pps1, slice},
        {"delimiter, no parameter sets", aud4, p_slice},
        {"three-byte start code, no parameter sets", aud3, slice},
        {"zero bytes before a start code go with the NAL unit behind them", aud4 + "\0\0"s + sps + "\0"s + pps,
         "\0\0\0"s + slice},
        {"zero bytes at the end stay behind", aud4 + sps, "\0\0\0"s},
        {"leading zero bytes before the delimiter", "\0\0\0\0\1\x09\x30"s + sps + pps, slice},
        {"delimiter alone", aud4, ""},
        {"a parameter set after the slice stays there", aud4, slice + sps},
        {"no delimiter: behind the parameter sets", sps + pps, slice},
        {"no delimiter, no parameter sets: in front", "", p_slice},
        {"SEI first: in front", "", other_sei + sps + slice},
        {"no start code: in front", "", "\x09\xF0"s + slice},
        {"one zero byte is no start code: in front", "", "\0\1\x09\xF0"s + slice},
        {"a start code alone: in front", "", "\0\0\1"s},
    };
    Outcome o = run([&] {
        for (size_t i = 0; i < std::size(cases); ++i) {
            // The case index in the second byte makes each case's SEI different, so an SEI landing
            // in the wrong unit is caught.
            const uint8_t cc[4] = {0x94, uint8_t(i), 0x80, 0x80};
            queue_caption(cc);
            const std::string au = cases[i].before + cases[i].after;
            Buffer_Handle b = access_unit(int(au.size()));
            memcpy(Buffer_getUserPtr(b), au.data(), au.size());
            // PTS steps of 3003 stay clear of PTS errors; the output is not compared in this case
            // anyway.
            video_write(b, 3003 * (i + 1));
        }
    });
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    std::vector<Pes> pes = stream();
    ASSERT_EQ(pes.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const uint8_t cc[4] = {0x94, uint8_t(i), 0x80, 0x80};
        // Each unit must come out as exactly before + SEI + after, with nothing else changed.
        EXPECT_EQ(pes[2 * i].payload, cases[i].before + caption_sei(cc) + cases[i].after) << cases[i].rule;
    }
}

TEST_F(VideoWriter, PatAndPmtAtLeastEvery100msOfVideoAtAnyConfiguredRate)
{
    // The colour bars: an IDR picture of six packets every 30 pictures, one
    // packet for each other picture. The PSI period counted in packets is 166
    // at 5 Mbit/s, 71392 at the largest rate, 26 at the 800 kbit/s that the
    // driver set-up gives -1 and 0; by time the tables come with the first
    // access unit and every third picture after it.
    const struct {
        const char *rate;
        int period;
        std::vector<int> psi_before;  // access units preceded by the PAT and the PMT
    } cases[] = {
        {"5000000", 166, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42, 45, 48, 51, 54, 57}},
        {"2147483647", 71392, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42, 45, 48, 51, 54, 57}},
        {"-1", 26, {0, 3, 6, 9, 12, 15, 18, 20, 23, 26, 29, 32, 35, 38, 41, 44, 47, 50, 53, 56, 59}},
        {"0", 26, {0, 3, 6, 9, 12, 15, 18, 20, 23, 26, 29, 32, 35, 38, 41, 44, 47, 50, 53, 56, 59}},
    };
    // The PAT section as it must appear right after the 4-byte packet header; bytes 21 to 187 of
    // the packet must all be 0xFF stuffing.
    const std::string pat_section = std::string("\x00\x00\xB0\x0D\x00\x01\xC1\x00\x00\x00\x01\xEF\xFF\x36\x90\xE2\x3D", 17);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        Outcome o = run(
            [&] {
                // The PSI period in packets that the muxer derived from the configured rate.
                printf("period %d\n", static_cast<MpegTSWrite *>(output_ctx->priv_data)->pat_packet_freq);
                for (int i = 0; i < 60; ++i)
                    video_write(access_unit(i % 30 == 0 ? 1000 : 120, uint8_t(i)), 5400000 + 3003 * uint64_t(i));
            },
            c.rate);
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_EQ(o.out.substr(0, o.out.find('\n')), "period " + std::to_string(c.period));
        const std::string ts = ts_reader::read_file(capture_);
        std::vector<int> psi_before;
        int au = 0, pat = 0, pmt = 0;
        // Raw 188-byte packets are walked rather than PES packets, so the position of each PSI
        // packet relative to the video starts is visible.
        for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
            const auto *p = reinterpret_cast<const uint8_t *>(ts.data() + at);
            int pid = (p[1] & 0x1F) << 8 | p[2];
            if (pid == 0x000) {
                ++pat;
                EXPECT_EQ(ts.substr(at + 4, 17), pat_section);
                EXPECT_EQ(ts.substr(at + 21, 167), std::string(167, '\xFF'));
            } else if (pid == 0xFFF) {
                ++pmt;
                ASSERT_GE(at, 188u);
                const auto *before = p - 188;
                // The packet before a PMT must be a PAT: its PID bytes read 0 with the unit-start
                // bit set, and its fourth byte equals the PMT's.
                EXPECT_TRUE(before[1] == 0x40 && before[2] == 0x00 && before[3] == p[3])
                    << "the PMT follows its PAT at once, with the same counter";
            } else if (pid == 0x100 && (p[1] & 0x40)) {
                if (pat > 0)
                    psi_before.push_back(au);
                EXPECT_LE(pat, 1);
                EXPECT_EQ(pat, pmt);
                // Counts are reset at each access unit, so at most one PAT and one PMT may fall
                // between two units.
                pat = pmt = 0;
                ++au;
            }
        }
        EXPECT_EQ(au, 60);
        EXPECT_EQ(psi_before, c.psi_before);
    }
}

TEST_F(VideoWriter, AccessUnitThatLeavesNoRoomForTheSeiGoesWithoutIt)
{
    // The caption SEI size, checked as 79 in the caption case.
    constexpr int s = 79;
    Outcome o = run([] {
        const uint8_t cc[4] = {0x94, 0x2c, 0x80, 0x80};
        queue_caption(cc);
        queue_caption(cc);
        // The unit plus its SEI makes 524287 bytes, which is sent with the SEI.
        video_write(access_unit(524288 - s - 1, 1), 3003);  // fits with its SEI
        // The unit plus its SEI would make 524288 bytes, so the unit is sent bare, but its ring
        // entry is still consumed.
        video_write(access_unit(524288 - s, 2), 6006);      // does not
        printf("ring %d", frm_buf_check(&gblSdccb));
    });
    EXPECT_NE(o.out.find("ring 0"), std::string::npos) << "both entries consumed";
    std::vector<Pes> pes = stream();
    ASSERT_EQ(pes.size(), 4u);
    EXPECT_EQ(pes[0].payload.size(), size_t(524288 - 1));
    EXPECT_EQ(pes[0].payload.substr(79), au_bytes(524288 - s - 1, 1));
    EXPECT_EQ(pes[2].payload, au_bytes(524288 - s, 2));
    EXPECT_NE(pes[3].payload.find("CC608 Field1\" Value=\"0x142c\""), std::string::npos)
        << "the caption bytes still reach the status document";
}

TEST(VideoPcrReseed, DueWhenTheDriverClockIsAheadOrMoreThanTwoSecondsBehind)
{
    const struct {
        int64_t diff;
        uint64_t pts;
        bool due;
    } cases[] = {
        {180000, 1000000, false}, {180001, 1000000, true}, {-1, 1000000, true},
        {0, 1000000, false},      {-5000000, 89999, false}, {-5000000, 90000, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(video_pcr_reseed_due(c.diff, c.pts), c.due) << c.diff << " " << c.pts;
}

TEST_F(VideoWriter, Every200thAccessUnitReportsAndReseedsTheDriverClock)
{
    Outcome o = run([] {
        global_debug = 3;
        kudp_set_pcr(0);
        // 900000 at 90 kHz is 10 s, so the first statistics point finds the clock far enough
        // behind to re-seed.
        uint64_t pts = 900000;  // 10 s: the driver clock at 0 is far behind
        for (int i = 1; i <= 400; ++i, pts += 3003) {
            if (i == 400)
                kudp_set_pcr(pts * 300 - 27000000);  // one second behind: left alone
            // Unit 199 is the only large one, giving MAX_PIC 5000 in the first window and 199 ×
            // 100 + 5000 = 24900 bytes there.
            video_write(access_unit(i == 199 ? 5000 : 100), pts);
            if (i == 200)
                printf("clock %llu\n", (unsigned long long)kudp_get_pcr());
        }
    });
    // The first access unit has a PTS error (first step from 0), then two statistics points.
    std::smatch m;
    // FPTS is 900000 + 199 × 3003 = 1497597 at unit 200 and 900000 + 399 × 3003 = 2098197 at unit
    // 400. The re-seed value is (1497597 − 90000) × 300 = 422279100.
    const std::regex first(
        "PTS ERROR, last\\(0\\), current\\(900000\\), diff\\(900000\\)\n"
        "UPTS: (\\d+), FPTS: 1497597,DIFF = (-?\\d+), PCRINTV:40, ABUF_LVL: 0\n"
        "AVG_BRT:(\\d+), MAX_PIC:5000, AVG_PIC:249,  MBP:(\\d+), KBB:(\\d+)\n"
        "diff=(-?\\d+) Set pcr from (\\d+) to 422279100\n"
        "clock (\\d+)\n"
        "UPTS: (\\d+), FPTS: 2098197,DIFF = (-?\\d+), PCRINTV:40, ABUF_LVL: 0\n"
        "AVG_BRT:(\\d+), MAX_PIC:100, AVG_PIC:200,  MBP:(\\d+), KBB:(\\d+)\n");
    ASSERT_TRUE(std::regex_match(o.out, m, first)) << o.out;
    // 199 x 100 + 5000 bytes: 24900 x 8 x 59.54 / 100.
    EXPECT_EQ(m[3], std::to_string(uint32_t(24900 * 8 * 59.54) / 100));
    // The board clock is stepped and nothing here steps it: the driver's clock
    // stands where it was set, however long the writer took.
    uint64_t upts = std::stoull(m[1]);
    EXPECT_EQ(upts, 0u) << "the clock as set";
    // DIFF is FPTS minus the clock in 90 kHz units.
    EXPECT_EQ(std::stoll(m[2]), int64_t(1497597 - upts));
    EXPECT_EQ(m[6], m[2]);
    EXPECT_EQ(std::stoull(m[7]) / 300, upts) << "the clock as read";
    // The clock read back right after unit 200 is the re-seeded value.
    EXPECT_EQ(std::stoull(m[8]), 422279100u) << "re-seeded one second behind the PTS";
    // KBB counts the MBP figures above 1009 since the start.
    int kbb1 = std::stoi(m[5]), kbb2 = std::stoi(m[13]);
    EXPECT_EQ(kbb1, std::stoi(m[4]) > 1009 ? 1 : 0);
    EXPECT_EQ(kbb2, kbb1 + (std::stoi(m[12]) > 1009 ? 1 : 0));
    // At unit 400 the DIFF is 2098197 − (2098197 − 90000) = 90000, within 180000.
    EXPECT_EQ(std::stoll(m[10]), 90000) << "one second behind: no re-seed at the second point";
}

TEST_F(VideoWriter, CongestedDriverCountsKbb)
{
    Outcome o = run([] {
        // 800 kbit/s cannot carry 200 pictures of 20000 bytes written at once.
        kudp_setup("127.0.0.1", "127.0.0.1", "9", "64", "800000");
        global_debug = 3;
        // A single buffer is reused for all 200 writes.
        Buffer_Handle au = access_unit(20000);
        for (int i = 1; i <= 200; ++i)
            video_write(au, 3003u * uint64_t(i));
    });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.out, m, std::regex("MBP:(\\d+), KBB:(\\d+)\n"))) << o.out;
    EXPECT_GT(std::stoi(m[1]), 1009);
    EXPECT_EQ(m[2], "1");
}

TEST_F(VideoWriter, AudioNeverFallsBetweenAnAccessUnitAndItsStatusDocument)
{
    Outcome o = run([] {
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread audio([&] {
            // 576-byte frames whose PTS steps by 2160 are written as fast as the mux allows until
            // stop is set.
            const std::vector<uint8_t> frame(576, 0xAB);
            for (uint64_t pts = 0; !stop; pts += 2160, ++written)
                mux_write_audio(0, frame.data(), int(frame.size()), pts);
        });
        // Video goes on until plenty of audio was written alongside, however
        // long the machine keeps the audio thread waiting.
        Buffer_Handle au = access_unit(3000);
        // The loop writes at least 60 units and keeps going until the audio thread has written 200
        // frames.
        for (int i = 1; i <= 60 || written < 200; ++i)
            video_write(au, 3003u * uint64_t(i));
        stop = true;
        audio.join();
    });
    ASSERT_EQ(o.status, 0);
    std::vector<Pes> pes = stream();
    int video = 0, audio = 0;
    for (size_t i = 0; i < pes.size(); ++i) {
        if (pes[i].pid == 0x200) {
            ++audio;
            EXPECT_EQ(pes[i].stream_id, 0xC0);
            EXPECT_EQ(pes[i].payload, std::string(576, '\xAB'));
        }
        if (pes[i].pid != 0x100)
            continue;
        ++video;
        // A video PES may not be the last one, because its status document must follow it.
        ASSERT_LT(i + 1, pes.size());
        EXPECT_EQ(pes[i + 1].pid, 0x264) << "status document right after access unit " << video;
        EXPECT_EQ(pes[i + 1].pts, pes[i].pts);
    }
    EXPECT_GE(video, 60);
    EXPECT_GE(audio, 200);
}

TEST_F(VideoWriter, DebugPrintsOfThePtsAndTheDocument)
{
    Outcome o = run([] {
        global_debug = 3003;
        // 2^33 + 3003 prints as 8589937595, before the 33-bit reduction.
        video_write(access_unit(10), (uint64_t(1) << 33) + 3003);
        global_debug = 3006;
        video_write(access_unit(10), 6006);
    });
    EXPECT_EQ(o.out.substr(0, 27), "frame_pts = 8589937595\nXML(") << "the PTS as passed, before the reduction";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.out, m, std::regex("XML\\((\\d+) bytes\\)\n(<\\?xml[\\s\\S]*</KorvelQXM>\n)\n$")))
        << o.out;
    // The printed byte count must equal the length of the document that follows it.
    EXPECT_EQ(std::stoul(m[1]), m[2].length());
}

TEST_F(VideoWriter, DumpAtLevel3001TakesEveryAccessUnitTheEmptyOneToo)
{
    const std::string tmp = dir_ + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    const std::string board = dir_;
    Outcome o = run([&] {
        // The board root points at dir_, so the dump lands in dir_/tmp, which was created above.
        setenv("SIMBOARD", board.c_str(), 1);
        global_debug = 3001;
        global_debug_changed = 1;
        video_write(access_unit(10, 1), 3003);
        // The empty unit is counted as saved before it is dropped, but it adds no bytes, so the
        // file holds 10 + 5 bytes.
        video_write(access_unit(0), 6006);
        video_write(access_unit(5, 2), 6006);
    });
    EXPECT_EQ(o.out, "10 captured data saved\n"
                     "0 captured data saved\n"
                     "Frame dropped because size is 0\n"
                     "5 captured data saved\n");
    FILE *f = fopen((tmp + "/video_h264_data.mp4").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // 64 bytes easily hold the 15 expected bytes; a longer file shows up as a mismatch.
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), au_bytes(10, 1) + au_bytes(5, 2));
}

}  // namespace

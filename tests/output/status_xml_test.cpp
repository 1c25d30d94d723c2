// Status table and XML status document: byte-exact documents.
#include "output/status_xml.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core/system_cfg.h"

namespace {

// The table as the process starts, to give every test the first document again.
const struct Snapshot {
    status_item items[STATUS_ITEM_COUNT];
    // Copies the table during this file's static initialization, before any test runs, so each
    // test can restore the start values and changed flags.
    Snapshot() { std::copy(std::begin(status_table), std::end(status_table), items); }
} kStart;

class StatusXml : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Restoring the table restores the changed flags too, so each test starts from a fresh
        // process's first document; the root name is set again because one test changes it.
        std::copy(std::begin(kStart.items), std::end(kStart.items), status_table);
        status_set_root_name("KorvelQXM");
    }

    // Returns the text up to the length status_xml_write reports; size is the room it is given,
    // 2048 unless a test wants it short.
    static std::string write(int size = 2048)
    {
        // Filling with 0x55 first means the check below passes only if status_xml_write itself put
        // the terminator at buf[len].
        std::string buf(size_t(size), '\x55');
        int len = status_xml_write(buf.data(), size);
        EXPECT_EQ(buf[size_t(len)], '\0') << "document is terminated";
        return buf.substr(0, size_t(len));
    }

    // What the video writer does for one access unit, with a fixed NTP time.
    static void update_access_unit(int64_t pts, const uint8_t *cc)
    {
        // NTP gets a fixed text in place of the clock, so the expected documents do not depend on
        // when the test runs.
        status_update_faults();
        if (cc != nullptr) {
            status_update_cc(0, cc[0], cc[1]);
            status_update_cc(1, cc[2], cc[3]);
        }
        // With 1 each recording-time update sets its flag and changes the value, which the
        // documents show as 2009:08:02 15:32:04 instead of the start value.
        status_update_rec_start(1);
        status_update_rec_stop(1);
        status_set_value(STATUS_NTP, "2026:12:14 09:45:01");
        status_update_pts(pts);
    }
};

TEST_F(StatusXml, FirstDocumentCarriesAllElevenItemsWithTheirStartValues)
{
    // Every item starts with its changed flag set, so the first document lists all eleven in table
    // order.
    EXPECT_EQ(write(),
              "<?xml version=\"1.0\" ?>\n"
              "<KorvelQXM>\n"
              "<Fault Name=\"Video Loss\" Value=\"false\"/>\n"
              "<Fault Name=\"Video Black\" Value=\"false\"/>\n"
              "<Fault Name=\"Video Freeze\" Value=\"false\"/>\n"
              "<Fault Name=\"Audio Loss\" Value=\"false\"/>\n"
              "<Fault Name=\"Audio Silence\" Value=\"false\"/>\n"
              "<Attribute Name=\"PTS\" Value=\"0\" Type=\"LongLong\"/>\n"
              "<Attribute Name=\"CC608 Field1\" Value=\"0x8080\" Type=\"Integer\"/>\n"
              "<Attribute Name=\"CC608 Field2\" Value=\"0x5247\" Type=\"Integer\"/>\n"
              "<Attribute Name=\"NTP\" Value=\"2009:08:19 15:32:04\" Type=\"Date\"/>\n"
              "<Attribute Name=\"Recording Start Time\" Value=\"2009:08:19 15:32:04\" Type=\"Date\"/>\n"
              "<Attribute Name=\"Recording Stop Time\" Value=\"2009:08:19 15:32:04\" Type=\"Date\"/>\n"
              "</KorvelQXM>\n");
    // Writing cleared every flag: the next document is empty.
    EXPECT_EQ(write(), "<?xml version=\"1.0\" ?>\n<KorvelQXM>\n</KorvelQXM>\n");
}

TEST_F(StatusXml, AccessUnitDocumentsWithAndWithoutCaption)
{
    // First access unit without a caption: the start values of the CC608 items go out.
    update_access_unit(3003, nullptr);
    // No document has been written yet in this test, so the CC608 items keep the changed flags
    // they start with; the five faults appear in every document because status_update_faults marks
    // them changed on each call.
    EXPECT_EQ(write(),
              "<?xml version=\"1.0\" ?>\n"
              "<KorvelQXM>\n"
              "<Fault Name=\"Video Loss\" Value=\"false\"/>\n"
              "<Fault Name=\"Video Black\" Value=\"false\"/>\n"
              "<Fault Name=\"Video Freeze\" Value=\"false\"/>\n"
              "<Fault Name=\"Audio Loss\" Value=\"false\"/>\n"
              "<Fault Name=\"Audio Silence\" Value=\"false\"/>\n"
              "<Attribute Name=\"PTS\" Value=\"3003\" Type=\"LongLong\"/>\n"
              "<Attribute Name=\"CC608 Field1\" Value=\"0x8080\" Type=\"Integer\"/>\n"
              "<Attribute Name=\"CC608 Field2\" Value=\"0x5247\" Type=\"Integer\"/>\n"
              "<Attribute Name=\"NTP\" Value=\"2026:12:14 09:45:01\" Type=\"Date\"/>\n"
              "<Attribute Name=\"Recording Start Time\" Value=\"2009:08:02 15:32:04\" Type=\"Date\"/>\n"
              "<Attribute Name=\"Recording Stop Time\" Value=\"2009:08:02 15:32:04\" Type=\"Date\"/>\n"
              "</KorvelQXM>\n");

    // Captioned access unit (bit 7 already cleared by the writer), largest 33-bit PTS.
    const uint8_t cc[4] = {0x14, 0x20, 0x14, 0x2c};
    // 8589934591 is 2^33 − 1, the largest 33-bit PTS; it is written in full as decimal text.
    update_access_unit(8589934591, cc);
    EXPECT_EQ(write(),
              "<?xml version=\"1.0\" ?>\n"
              "<KorvelQXM>\n"
              "<Fault Name=\"Video Loss\" Value=\"false\"/>\n"
              "<Fault Name=\"Video Black\" Value=\"false\"/>\n"
              "<Fault Name=\"Video Freeze\" Value=\"false\"/>\n"
              "<Fault Name=\"Audio Loss\" Value=\"false\"/>\n"
              "<Fault Name=\"Audio Silence\" Value=\"false\"/>\n"
              "<Attribute Name=\"PTS\" Value=\"8589934591\" Type=\"LongLong\"/>\n"
              "<Attribute Name=\"CC608 Field1\" Value=\"0x1420\" Type=\"Integer\"/>\n"
              "<Attribute Name=\"CC608 Field2\" Value=\"0x142c\" Type=\"Integer\"/>\n"
              "<Attribute Name=\"NTP\" Value=\"2026:12:14 09:45:01\" Type=\"Date\"/>\n"
              "<Attribute Name=\"Recording Start Time\" Value=\"2009:08:02 15:32:04\" Type=\"Date\"/>\n"
              "<Attribute Name=\"Recording Stop Time\" Value=\"2009:08:02 15:32:04\" Type=\"Date\"/>\n"
              "</KorvelQXM>\n");

    // Uncaptioned access unit: nine elements, no CC608 item.
    update_access_unit(6006, nullptr);
    // This access unit brought no CC608 update and the previous document cleared their flags, so
    // only those two items drop out.
    EXPECT_EQ(write(),
              "<?xml version=\"1.0\" ?>\n"
              "<KorvelQXM>\n"
              "<Fault Name=\"Video Loss\" Value=\"false\"/>\n"
              "<Fault Name=\"Video Black\" Value=\"false\"/>\n"
              "<Fault Name=\"Video Freeze\" Value=\"false\"/>\n"
              "<Fault Name=\"Audio Loss\" Value=\"false\"/>\n"
              "<Fault Name=\"Audio Silence\" Value=\"false\"/>\n"
              "<Attribute Name=\"PTS\" Value=\"6006\" Type=\"LongLong\"/>\n"
              "<Attribute Name=\"NTP\" Value=\"2026:12:14 09:45:01\" Type=\"Date\"/>\n"
              "<Attribute Name=\"Recording Start Time\" Value=\"2009:08:02 15:32:04\" Type=\"Date\"/>\n"
              "<Attribute Name=\"Recording Stop Time\" Value=\"2009:08:02 15:32:04\" Type=\"Date\"/>\n"
              "</KorvelQXM>\n");
}

// The 23-byte declaration and 12-byte root tag leave 400 − 35 = 365 bytes, enough for the 41-byte
// first element; then 324 remain, below 336, so the loop stops and the other ten items keep their
// flags.
TEST_F(StatusXml, ShortBufferEndsEarlyAndTheRestWaitsForTheNextDocument)
{
    // 400 bytes: after the first element fewer than 336 bytes are left.
    EXPECT_EQ(write(400),
              "<?xml version=\"1.0\" ?>\n"
              "<KorvelQXM>\n"
              "<Fault Name=\"Video Loss\" Value=\"false\"/>\n"
              "</KorvelQXM>\n");
    // The ten waiting items come out in the next document, which has the full 2048 bytes.
    EXPECT_EQ(write(),
              "<?xml version=\"1.0\" ?>\n"
              "<KorvelQXM>\n"
              "<Fault Name=\"Video Black\" Value=\"false\"/>\n"
              "<Fault Name=\"Video Freeze\" Value=\"false\"/>\n"
              "<Fault Name=\"Audio Loss\" Value=\"false\"/>\n"
              "<Fault Name=\"Audio Silence\" Value=\"false\"/>\n"
              "<Attribute Name=\"PTS\" Value=\"0\" Type=\"LongLong\"/>\n"
              "<Attribute Name=\"CC608 Field1\" Value=\"0x8080\" Type=\"Integer\"/>\n"
              "<Attribute Name=\"CC608 Field2\" Value=\"0x5247\" Type=\"Integer\"/>\n"
              "<Attribute Name=\"NTP\" Value=\"2009:08:19 15:32:04\" Type=\"Date\"/>\n"
              "<Attribute Name=\"Recording Start Time\" Value=\"2009:08:19 15:32:04\" Type=\"Date\"/>\n"
              "<Attribute Name=\"Recording Stop Time\" Value=\"2009:08:19 15:32:04\" Type=\"Date\"/>\n"
              "</KorvelQXM>\n");
}

TEST_F(StatusXml, RoomTestIsMadeBeforeUnchangedItemsToo)
{
    // Clears every flag, so only the two changes below are pending.
    write();  // all flags clear
    status_update_pts(1);
    status_set_bool(STATUS_AUDIO_SILENCE, 1);
    // Declaration and root tag take 35 bytes: a 371-byte buffer leaves exactly
    // 336 for items 0 to 4, a 370-byte one visits nothing and both changes wait.
    EXPECT_EQ(write(370), "<?xml version=\"1.0\" ?>\n<KorvelQXM>\n</KorvelQXM>\n");
    // After the 43-byte Audio Silence element 336 − 43 = 293 bytes remain, below 336, so PTS, item
    // 5, keeps its flag for the next document.
    EXPECT_EQ(write(371),
              "<?xml version=\"1.0\" ?>\n"
              "<KorvelQXM>\n"
              "<Fault Name=\"Audio Silence\" Value=\"true\"/>\n"
              "</KorvelQXM>\n");
    EXPECT_EQ(write(), "<?xml version=\"1.0\" ?>\n<KorvelQXM>\n"
                       "<Attribute Name=\"PTS\" Value=\"1\" Type=\"LongLong\"/>\n</KorvelQXM>\n");
}

TEST_F(StatusXml, RootNameIsCutAt40AndMayBeEmpty)
{
    write();
    status_set_root_name("");
    // An empty name leaves the brackets empty in both tags.
    EXPECT_EQ(write(), "<?xml version=\"1.0\" ?>\n<>\n</>\n");
    status_set_root_name("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The 52-letter name is cut to its first 40 letters in both tags.
    EXPECT_EQ(write(), "<?xml version=\"1.0\" ?>\n<ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn>\n"
                       "</ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn>\n");
}

TEST_F(StatusXml, SettersAndGetters)
{
    write();
    char buf[300];
    int flag = -1;

    status_set_int(STATUS_CC608_FIELD1, -42);
    status_get_value(STATUS_CC608_FIELD1, buf, sizeof buf);
    EXPECT_STREQ(buf, "-42");
    status_set_u64(STATUS_PTS, 18446744073709551615u);
    status_get_value(STATUS_PTS, buf, 6);
    EXPECT_STREQ(buf, "18446") << "cut to size - 1";

    // Any nonzero value reads back as 1.
    status_set_bool(STATUS_VIDEO_BLACK, 7);
    status_get_bool(STATUS_VIDEO_BLACK, &flag);
    EXPECT_EQ(flag, 1);
    status_set_value(STATUS_VIDEO_BLACK, "TRUE");
    status_get_bool(STATUS_VIDEO_BLACK, &flag);
    EXPECT_EQ(flag, 0) << "only the text \"true\" reads as set";

    std::string long_text(300, 'x');
    // 300 characters are stored as their first 256.
    status_set_value(STATUS_NTP, long_text.c_str());
    EXPECT_EQ(std::string(status_table[STATUS_NTP].value), std::string(256, 'x'));

    // A recording-time update with 0 clears the flag and keeps the value.
    status_update_rec_start(0);
    status_update_rec_stop(0);
    EXPECT_EQ(status_table[STATUS_REC_START].changed, 0);
    EXPECT_STREQ(status_table[STATUS_REC_START].value, "2009:08:19 15:32:04");
    status_update_cc(5, 0x7f, 0x00);
    EXPECT_STREQ(status_table[STATUS_CC608_FIELD2].value, "0x7f00") << "any field but 0 is field 2";
}

TEST_F(StatusXml, NtpTimeFollowsGmtOffset)
{
    // gmt_offset counts hours and is a global other tests read, hence the reset to 0 at the end.
    gmt_offset = -5;
    // The expected text is UTC shifted by the offset through gmtime_r, not local time, so the
    // machine's own time zone does not matter.
    auto expected = [](time_t t) {
        t -= 5 * 3600;
        struct tm tm;
        gmtime_r(&t, &tm);
        char text[32];
        strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm);
        return std::string(text);
    };
    // Reading the clock before and after allows for the update crossing a second boundary; the
    // value must match one of the two.
    time_t before = time(nullptr);
    status_update_ntp_time();
    time_t after = time(nullptr);
    std::string value = status_table[STATUS_NTP].value;
    EXPECT_TRUE(value == expected(before) || value == expected(after)) << value;
    // Updating the NTP time also sets the item's changed flag, so the next document carries it.
    EXPECT_EQ(status_table[STATUS_NTP].changed, 1);
    gmt_offset = 0;
}

}  // namespace

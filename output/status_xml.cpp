/*
 * Keeps the encoder's status items as bounded strings, each with a changed flag, and turns them
 * into an XML document. The setters and update functions copy formatted text into an item and mark
 * it changed. status_xml_write then emits the declaration, the root element set by
 * status_set_root_name, and one element per changed item, clearing the flags of every item it
 * visits. Items it skips for lack of room stay flagged for a later document.
 */
#include "output/status_xml.h"

#include <cassert>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/system_cfg.h"

// Every item starts with its changed flag set, so the first document reports all eleven if the
// buffer has room.
status_item status_table[STATUS_ITEM_COUNT] = {
    {STATUS_KIND_FAULT, "Video Loss", "false", STATUS_TYPE_BOOLEAN, 1},
    {STATUS_KIND_FAULT, "Video Black", "false", STATUS_TYPE_BOOLEAN, 1},
    {STATUS_KIND_FAULT, "Video Freeze", "false", STATUS_TYPE_BOOLEAN, 1},
    {STATUS_KIND_FAULT, "Audio Loss", "false", STATUS_TYPE_BOOLEAN, 1},
    {STATUS_KIND_FAULT, "Audio Silence", "false", STATUS_TYPE_BOOLEAN, 1},
    {STATUS_KIND_ATTRIBUTE, "PTS", "0", STATUS_TYPE_LONGLONG, 1},
    {STATUS_KIND_ATTRIBUTE, "CC608 Field1", "0x8080", STATUS_TYPE_INTEGER, 1},
    {STATUS_KIND_ATTRIBUTE, "CC608 Field2", "0x5247", STATUS_TYPE_INTEGER, 1},
    {STATUS_KIND_ATTRIBUTE, "NTP", "2009:08:19 15:32:04", STATUS_TYPE_DATE, 1},
    {STATUS_KIND_ATTRIBUTE, "Recording Start Time", "2009:08:19 15:32:04", STATUS_TYPE_DATE, 1},
    {STATUS_KIND_ATTRIBUTE, "Recording Stop Time", "2009:08:19 15:32:04", STATUS_TYPE_DATE, 1},
};

namespace {

// The recording times that the video writer reports for every access unit.
constexpr const char *kRecordingTime = "2009:08:02 15:32:04";
constexpr const char *kDeclaration = "<?xml version=\"1.0\" ?>";

// Indexed by the kind and type enum values, so the order of names must follow those enums.
const char *const kKindNames[] = {"Fault", "Attribute"};
const char *const kTypeNames[] = {"Boolean", "Integer", "Long", "LongLong", "Character", "Date", "String"};

char root_name[STATUS_NAME_MAX + 1];

// Copies at most max_chars characters and always terminates, so dst needs max_chars + 1 bytes;
// name[41] and value[259] satisfy that.
void copy_cut(char *dst, const char *src, size_t max_chars)
{
    size_t n = strnlen(src, max_chars);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Appends formatted text at buf + *len; never writes past size bytes and keeps
// the text terminated. *len counts the characters actually in the buffer.
__attribute__((format(printf, 4, 5))) void append(char *buf, int size, int *len, const char *fmt, ...)
{
    // With one byte or less left, only the terminator fits and nothing can be appended.
    if (*len >= size - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length it wanted, not what it wrote; for size 100, len 90 and a
    // 20-character text, n = 20 is not below 10, so len becomes 99, the characters really stored.
    int n = vsnprintf(buf + *len, size_t(size - *len), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    *len = (n < size - *len) ? *len + n : size - 1;
}

}  // namespace

int status_set_value(int index, const char *text)
{
    status_item &item = status_table[index];
    copy_cut(item.value, text, STATUS_VALUE_MAX);
    item.changed = 1;
    return 0;
}

int status_set_bool(int index, int flag)
{
    return status_set_value(index, flag != 0 ? "true" : "false");
}

int status_set_int(int index, int value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return status_set_value(index, text);
}

int status_set_u64(int index, uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, value);
    return status_set_value(index, text);
}

int status_clear_changed(int index)
{
    status_table[index].changed = 0;
    return 0;
}

int status_get_value(int index, char *buf, int size)
{
    assert(buf != nullptr && size > 0);
    // size - 1 leaves the last byte for the terminator; a value longer than that is cut.
    copy_cut(buf, status_table[index].value, size_t(size - 1));
    return 0;
}

int status_get_bool(int index, int *flag)
{
    assert(flag != nullptr);
    *flag = strcmp(status_table[index].value, "true") == 0 ? 1 : 0;
    return 0;
}

int status_set_root_name(const char *name)
{
    copy_cut(root_name, name, STATUS_NAME_MAX);
    return 0;
}

int status_xml_write(char *buf, int size)
{
    assert(buf != nullptr && size > 0);
    int len = 0;
    buf[0] = '\0';
    append(buf, size, &len, "%s\n", kDeclaration);
    append(buf, size, &len, "<%s>\n", root_name);
    for (status_item &item : status_table) {
        // Items not visited keep their flags and go into a later document.
        if (size - len < STATUS_ELEMENT_ROOM)
            break;
        // Boolean elements carry no Type attribute; every other type names it from kTypeNames.
        if (item.changed) {
            if (item.type == STATUS_TYPE_BOOLEAN)
                append(buf, size, &len, "<%s Name=\"%s\" Value=\"%s\"/>\n", kKindNames[item.kind], item.name,
                       item.value);
            else
                append(buf, size, &len, "<%s Name=\"%s\" Value=\"%s\" Type=\"%s\"/>\n", kKindNames[item.kind],
                       item.name, item.value, kTypeNames[item.type]);
        }
        // Cleared for unchanged items too, which is harmless; only items after a break keep their
        // flags.
        item.changed = 0;
    }
    append(buf, size, &len, "</%s>\n", root_name);
    return len;
}

int status_update_faults()
{
    // Nothing in the system detects a fault: the five flags stay false.
    for (int i = STATUS_VIDEO_LOSS; i <= STATUS_AUDIO_SILENCE; ++i)
        status_set_bool(i, 0);
    return 0;
}

int status_update_pts(int64_t pts)
{
    char text[24];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(pts));
    return status_set_value(STATUS_PTS, text);
}

int status_update_cc(int field, uint8_t byte1, uint8_t byte2)
{
    char text[8];
    // Six characters plus the terminator fit text[8]; bytes 0x80 and 0x80 give "0x8080". Any field
    // other than 0 goes to Field2.
    snprintf(text, sizeof text, "0x%02x%02x", unsigned(byte1), unsigned(byte2));
    return status_set_value(field == 0 ? STATUS_CC608_FIELD1 : STATUS_CC608_FIELD2, text);
}

int status_update_ntp_time()
{
    // Shifting by gmt_offset hours before gmtime_r yields the time at that offset; for example, -5
    // moves 12:00 UTC to 07:00.
    time_t now = time(nullptr) + time_t(gmt_offset) * 3600;
    struct tm t;
    gmtime_r(&now, &t);
    char text[64];
    // Fields are joined with colons, as "2009:08:19 15:32:04" in the table.
    snprintf(text, sizeof text, "%02d:%02d:%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return status_set_value(STATUS_NTP, text);
}

int status_update_rec_start(int flag)
{
    if (flag != 0)
        return status_set_value(STATUS_REC_START, kRecordingTime);
    // A zero flag keeps the old value but drops the changed flag, so the item is left out of the
    // next document.
    return status_clear_changed(STATUS_REC_START);
}

int status_update_rec_stop(int flag)
{
    if (flag != 0)
        return status_set_value(STATUS_REC_STOP, kRecordingTime);
    return status_clear_changed(STATUS_REC_STOP);
}

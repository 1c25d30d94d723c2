// Status table and XML status document.
//
// Every access unit of the stream is followed by a small XML document that
// reports the encoder's status: five fault flags, the PTS, the two CEA-608
// caption pairs, the wall-clock time and the recording times. The table keeps
// eleven items, each with a changed flag; a document carries the items that
// changed since the previous one. Used by the video thread alone (the root
// name at its start, everything else inside video_write), so it has no lock.
#pragma once

#include <cstdint>

// Kinds and types of a status item.
enum status_kind { STATUS_KIND_FAULT = 0, STATUS_KIND_ATTRIBUTE = 1 };
enum status_type {
    STATUS_TYPE_BOOLEAN = 0,
    STATUS_TYPE_INTEGER = 1,
    STATUS_TYPE_LONG = 2,
    STATUS_TYPE_LONGLONG = 3,
    STATUS_TYPE_CHARACTER = 4,
    STATUS_TYPE_DATE = 5,
    STATUS_TYPE_STRING = 6,
};

// Item numbers (index into status_table).
enum status_index {
    STATUS_VIDEO_LOSS = 0,
    STATUS_VIDEO_BLACK = 1,
    STATUS_VIDEO_FREEZE = 2,
    STATUS_AUDIO_LOSS = 3,
    STATUS_AUDIO_SILENCE = 4,
    STATUS_PTS = 5,
    STATUS_CC608_FIELD1 = 6,
    STATUS_CC608_FIELD2 = 7,
    STATUS_NTP = 8,
    STATUS_REC_START = 9,
    STATUS_REC_STOP = 10,
    STATUS_ITEM_COUNT = 11,
};

constexpr int STATUS_NAME_MAX = 40;    // characters of an item name or the root name
constexpr int STATUS_VALUE_MAX = 256;  // characters of an item value
// Room kept free in the buffer for each element of a document.
constexpr int STATUS_ELEMENT_ROOM = 336;

struct status_item {
    int kind;                // status_kind: element "Fault" or "Attribute"
    char name[41];           // Name attribute
    char value[259];         // Value attribute
    int type;                // status_type: Type attribute (none for Boolean)
    uint8_t changed;         // set since the last document
};

extern status_item status_table[STATUS_ITEM_COUNT];

// Setters and getters; the index must be 0..10 (not tested). All return 0.
int status_set_value(int index, const char *text);
int status_set_bool(int index, int flag);
int status_set_int(int index, int value);
int status_set_u64(int index, uint64_t value);
int status_clear_changed(int index);
int status_get_value(int index, char *buf, int size);
int status_get_bool(int index, int *flag);
int status_set_root_name(const char *name);

// Writes the document of the changed items into buf (terminated) and clears
// the changed flags of the items it visited; returns the document's length.
int status_xml_write(char *buf, int size);

// Updates made by the video writer for each access unit. All return 0.
int status_update_faults();
int status_update_pts(int64_t pts);
int status_update_cc(int field, uint8_t byte1, uint8_t byte2);
int status_update_ntp_time();
int status_update_rec_start(int flag);
int status_update_rec_stop(int flag);

// The command line: which paths run (video, audio, speech file names, whose
// extensions must belong to their kind), the video standard text and the
// video bit rate. parse_command_line returns only for an acceptable command
// line; otherwise it ends the process itself (status 0 for "-h", else 1).
#pragma once

#include <cstdint>

// A codec of the engine with its file extensions (a null-ended list). A list
// of codec records ends with a record whose name is null.
struct codec_record {
    const char *name;
    const char *const *fileExtensions;
};

// The engine description of "encode1080p": one codec list per kind.
struct engine_desc {
    const char *name;
    const codec_record *speechCodecs;
    const codec_record *audioCodecs;
    const codec_record *videoCodecs;
};
extern const engine_desc encode_engine;

struct Args {
    const char *speechFile = nullptr;
    const char *audioFile = nullptr;
    const char *videoFile = nullptr;
    const codec_record *speechCodec = nullptr;
    const codec_record *audioCodec = nullptr;
    const codec_record *videoCodec = nullptr;
    int32_t videoBitRate = 0;  // "-b"; above 0 it replaces the configured rate
    int32_t Interlaced = 0;    // long option "Interlaced"
};

// Handles the options left to right; "-r" writes video_std_string, "-z"
// clears gbl_bob_enable (start-up sets it again from the configuration).
void parse_command_line(int argc, char *argv[], Args *argsp);

// The record of the list one of whose extensions equals extension exactly;
// the last match wins. Null when none does.
const codec_record *find_codec_by_extension(const char *extension, const codec_record *codecs);

// Writes the usage text to standard error in one write.
void print_usage(void);

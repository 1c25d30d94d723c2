// Configuration variables and their files. Each variable is a process-wide
// object named after its key, holding its compiled-in default until
// system_cfg_init loads the three configuration files once at start-up; other
// modules read the variables directly by name afterwards.
#pragma once

#include <cstdio>

enum { CFG_TYPE_STRING = 0, CFG_TYPE_INT = 1 };

// One variable; a table ends with an entry whose var_id is -1.
struct cfg_var {
    int var_id;         // unique over all tables
    char var_name[44];  // the key, compared whole and case-sensitively
    void *var_ptr;      // the variable's storage
    int var_type;       // CFG_TYPE_STRING or CFG_TYPE_INT
    int var_size;       // string: the array's size; integer: 4
    int var_reserved;
};

// One configuration file; a list ends with an entry whose cfg_tab is null.
struct cfg_file {
    cfg_var *cfg_tab;
    char cfg_path[128];
};

// "/qel/vid_enc_def_cfg.txt"
extern char firmware_version[41];
// "/etc/network/interfaces"
extern char address[21];
extern char netmask[21];
extern char gateway[21];
// "/qel/vid_enc_cfg_720x480.txt"
extern int i4_bit_rate;
extern int u4_intra_prd;
extern char multicast_address[21];
extern int multicast_port;
extern char VidStd[16];
extern int multicast_ttl;
extern int bob_alg_en;
extern int enable_ntpdate;
extern char ntp_server_address[16];
extern int gmt_offset;

// The three tables, one per file.
extern cfg_var vid_enc_def[];
extern cfg_var enc_sys[];
extern cfg_var vid_enc_cfg[];

// Runs the init-function list (import_cfg_files): first non-zero result, or 0.
int system_cfg_init(void);
// Loads the configuration files in order; never fails (0).
int import_cfg_files(void);

// Next key and value of an open file: 0, or -1 at the end of the file (after
// printing "End of configuration file!"). key holds key_max + 1 bytes and
// value value_max + 1 bytes; longer words are cut.
int parse_cfg_line(FILE *fp, char *key, int key_max, char *value, int value_max);

cfg_var *find_cfg_var_by_name(cfg_var *tab, const char *key);
cfg_var *find_cfg_var_by_id(cfg_var *tab, int id);

// Stores a value text into a variable as the loader does (string cut to
// var_size - 1 and NUL-padded; integer in automatic base, low 32 bits).
// 0, or -1 for an invalid variable type ("INVALID variable type!").
int store_cfg_value(const cfg_var *var, const char *value);

// Get and set by id through the tables of the id file list.
// get: 0 after copying len bytes (0 <= len <= var_size, else -1);
// -1 with "Can't find varid (%d)\n" for an unknown id.
int get_cfg_var(int id, void *dst, int len);
// set: 0 after copying var_size bytes from src (a string stays NUL-ended).
int set_cfg_var(int id, const void *src);

// Writes a table as "key = value" lines: 0, or -1 ("Open %s for writing failed !\n").
int export_cfg_file(cfg_var *tab, const char *path);
int export_vid_enc_cfg_file(void);  // vid_enc_cfg -> "/qel/vid_enc_cfg_720x480.txt"
int export_enc_sys_cfg_file(void);  // enc_sys -> "/qel/enc_sys_cfg.conf"
int export_vid_enc_def_file(void);  // vid_enc_def -> "/qel/vid_enc_def_cfg.txt"

// Writes "/etc/network/interfaces" from address, netmask and gateway.
void write_interfaces_file(void);

// The value of the first line of path whose first word is key: 0 with the
// value in dst (cut to len - 1 bytes and NUL-ended), -1 otherwise.
int read_cfg_value(const char *path, const char *key, char *dst, int len);

// Place holders of the module's start and end; both do nothing and return 0.
int system_cfg_open(void);
int system_cfg_close(void);

// The registrar's diagnostic log: one time-stamped line per call on standard error.
// The level is the letter in the "[X]" that begins the format.
#pragma once

void lm_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *lm_lt_to_prefix(char log_type);
const char *lm_lt_to_color_begin(char log_type, const char *msg);
const char *lm_lt_to_color_end(char log_type, const char *msg);
const char *lm_gettimeofdayasstring();
char *lm_utl_create_path(const char *dir, const char *fn);

// "[T]%s:%d" with the routine's name and line, as every traced routine begins.
#define LM_TRACE_ENTRY() lm_log("[T]%s:%d", __func__, __LINE__)

#pragma once
// The update record file (a short history of full updates) and the result summary.

#include "frame/update_request.h"

namespace pipeline {

inline constexpr const char* kUpdateRecordPath = "/var/runtime/log/update_record.log";
inline constexpr int kRecordsKept = 10;

// Appends one record (previous inner version, upgraded inner version, date).
void WriteUpdateRecord(const char* version_info);
void WriteUpdateRecord(const char* version_info, const char* record_path);

// 0 with the number of occurrences of "Previous" in the file; -1 (count unchanged)
// when the file cannot be opened.
int CountUpdateRecords(const char* path, int* count);

// Keeps the last 9 records of a file holding count records; -1 when the file
// cannot be read or rewritten. The kept lines are written to a new file beside it
// that then replaces it, so a power cut leaves the old or the trimmed history.
int TrimUpdateRecords(const char* path, int count);

// "update all success!" or one line per updated component; nothing on a first pass.
void ReportUpdateSummary(const frame::UpdateRequest& request);

}  // namespace pipeline

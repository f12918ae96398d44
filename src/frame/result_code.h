#pragma once
// The result codes that the tool's functions return and that a run ends with. A
// code leaves its low byte as the process's exit status (-9 leaves 247); the table
// tells what each status means to whoever reads it (the package tool's check).

#include <string>

namespace frame {

inline constexpr int kResultOk = 0;
// A step failed: the package, its head, table or signature could not be fetched
// or read, a comparison found a difference, a command failed.
inline constexpr int kResultFailed = -1;
inline constexpr int kResultNoMemory = -2;
inline constexpr int kResultOpenFailed = -3;
inline constexpr int kResultSeekFailed = -4;
inline constexpr int kResultReadFailed = -5;
inline constexpr int kResultWriteFailed = -6;
// The package is not newer than the board's version (or the version file cannot be read).
inline constexpr int kResultNotNewer = -7;
// The board type is not among the package's compatible boards.
inline constexpr int kResultIncompatibleBoard = -8;
// The package's CRC differs from its head's.
inline constexpr int kResultCrcFailed = -9;
// The run made no progress for the watch's limit.
inline constexpr int kResultStalled = -10;
// The signature is missing, cannot be recovered with the board's key, or differs.
inline constexpr int kResultSignatureFailed = -12;
// The board's and the package's inner versions are a pair that is refused.
inline constexpr int kResultRefusedPair = -13;

struct ResultRow {
  int code;
  const char* meaning;  // of the exit status it leaves; null: told by its number
};

inline constexpr ResultRow kResultTable[] = {
    {kResultOk, nullptr},  // accepted; the words depend on the run (ExitStatusMeaning)
    {kResultFailed, "failed: the head, table or signature could not be read, or a step failed"},
    {kResultNoMemory, nullptr},
    {kResultOpenFailed, nullptr},
    {kResultSeekFailed, nullptr},
    {kResultReadFailed, nullptr},
    {kResultWriteFailed, nullptr},
    {kResultNotNewer, "refused: the package is not newer than the board's version, or the version file cannot be read"},
    {kResultIncompatibleBoard, "refused: the board type is not in the package's compatible boards"},
    {kResultCrcFailed, "refused: the package CRC differs from the head's"},
    {kResultStalled, "failed: the update stalled"},
    {kResultSignatureFailed, "refused: the signature is missing, cannot be recovered with the board's key, or differs"},
    {kResultRefusedPair, "refused: the board's and the package's inner versions are a refused pair"},
};

// The exit status a result leaves: its low byte.
constexpr int ExitStatusOf(int result) {
  return static_cast<int>(static_cast<unsigned>(result) & 0xffU);
}

// What an exit status of the update tool means: accepted (after a check only or
// an installation), the table's words, or "failed with status N".
std::string ExitStatusMeaning(int exit_status, bool check_only);

}  // namespace frame

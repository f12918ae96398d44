#pragma once
// Confirmation of a boot loader update by the person at the terminal.

#include <cstddef>

namespace pipeline {

inline constexpr std::size_t kAnswerBufferSize = 512;

// 0 when the answer is exactly "yes" or "y", -1 for any other answer.
int ConfirmBootLoaderUpdate();
// The question ConfirmBootLoaderUpdate puts on the console before it reads.
void ShowBootLoaderQuestion();

// Reads one answer in raw mode up to a carriage return, with backspace editing and
// the arrow keys filtered out. At most 511 characters are kept (the rest of a
// longer answer is read and dropped). Returns false when standard input ends or
// fails before the carriage return: the answer then counts as declined.
bool ReadAnswerLine(char (&answer)[kAnswerBufferSize]);

}  // namespace pipeline

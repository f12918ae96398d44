/*
 * Asks at the terminal whether a boot loader update may go ahead and turns the typed line into 0
 * or -1. ConfirmBootLoaderUpdate keeps the terminal attributes, shows the question, switches to
 * raw input and restores the attributes once ReadAnswerLine is back. Raw input brings neither echo
 * nor line editing, so ReadAnswerLine does both itself, byte by byte.
 */
#include "pipeline/boot_loader_prompt.h"

#include <cstdio>
#include <cstring>

#include "frame/log.h"
#include "platform/services.h"

namespace pipeline {
namespace {

constexpr int kCarriageReturn = 13;
constexpr int kBackspace = 8;
constexpr int kEscape = 27;

void Echo(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

bool ReadAnswerLine(char (&answer)[kAnswerBufferSize]) {
  std::memset(answer, 0, sizeof answer);
  platform::Terminal& input = platform::StandardInput();
  std::size_t cursor = 0;
  bool escape_seen = false;
  bool arrow_filter = false;
  for (;;) {
    int c = input.ReadByte();
    if (c < 0) {
      answer[cursor] = '\0';
      return false;
    }
    if (c == kCarriageReturn) {
      answer[cursor] = '\0';
      return true;
    }
    if (c == kBackspace) {
      if (cursor > 0) {
        Echo("\b \b");
        --cursor;
        answer[cursor] = '\0';
      }
      continue;
    }
    // An arrow key arrives as escape, '[' and a letter from A to D: the first two set the flags
    // and the letter is then dropped, so Up leaves no stray 'A' in the answer.
    if (c == kEscape) {
      escape_seen = true;
      continue;
    }
    if (c == '[') {  // never stored or echoed
      if (escape_seen) arrow_filter = true;
      continue;
    }
    if (c >= 'A' && c <= 'D' && arrow_filter) {
      arrow_filter = false;
      escape_seen = false;
      continue;
    }
    if (c >= ' ' && c <= '~') {
      char text[2] = {static_cast<char>(c), '\0'};
      Echo(text);
      // The last cell stays free for the terminating zero.
      if (cursor < kAnswerBufferSize - 1) answer[cursor++] = static_cast<char>(c);
    }
  }
}

void ShowBootLoaderQuestion() {
  frame::Console("\r\nplease make sure the device will not be powered off or rebooted while updating!");
  frame::Console("\r\nplease confirm (y/n):");
}

int ConfirmBootLoaderUpdate() {
  platform::Terminal& terminal = platform::StandardInput();
  termios kept{};
  bool have_attributes = terminal.GetAttributes(&kept);
  termios quiet = kept;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  ShowBootLoaderQuestion();
  if (!have_attributes || !terminal.SetAttributes(quiet)) {
    UPD_LOG(frame::kModuleUpdate, "Set Attributes First Failed!\n");
  }
  // Raw mode also stops the terminal from turning Enter's carriage return into a newline;
  // ReadAnswerLine ends only on the carriage return.
  cfmakeraw(&quiet);
  if (!have_attributes || !terminal.SetAttributes(quiet)) {
    UPD_LOG(frame::kModuleUpdate, "Set Attributes Second Failed!\n");
  }
  char answer[kAnswerBufferSize];
  bool answered = ReadAnswerLine(answer);
  if (have_attributes) terminal.SetAttributes(kept);
  if (!answered) return -1;
  return std::strcmp(answer, "yes") == 0 || std::strcmp(answer, "y") == 0 ? 0 : -1;
}

}  // namespace pipeline

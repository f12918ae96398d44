#pragma once
// "pkgtool check": the verdict a board with given facts gives a package, as text,
// JSON or a page with the flash map; "pkgtool report": the page of a rehearsal on
// the simulated board from the facts its script gathered.

#include <cstdio>
#include <string>
#include <vector>

#include "rehearsal.h"

namespace pkgtool {

struct CheckRequest {
  std::string package;
  BoardFacts facts;
  std::vector<std::string> words;  // empty: "all"
  bool json = false;
  std::string html_path;  // empty: no page
  // Filled by RunCheck: the format the package's signature block opens to with the
  // public key ("2", "fold", "unknown"), or why it was not opened.
  std::string signature_format;
};

// Prints the verdict and writes the page; returns the board's exit status, or -1
// with `error` when the check cannot run (unreadable package, key or page).
int RunCheck(const CheckRequest& request, FILE* out, std::string* error);

// Reads FOLDER/report.tsv (lines of tab-separated fields: "title", "status",
// "check", "fact NAME VALUE", "partition DEVICE NAME SIZE ERASE BADBLOCKS",
// "region DEVICE COMPONENT OFFSET LENGTH STATE NOTE") and FOLDER/console.txt, and
// writes FOLDER/report.html and FOLDER/verdict.txt (the exit status and its
// meaning). 0, or -1 with `error`.
int RunReport(const std::string& folder, FILE* out, std::string* error);

}  // namespace pkgtool

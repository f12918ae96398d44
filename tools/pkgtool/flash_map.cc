/*
 * Builds one HTML string that shows an update's verdict, facts, flash layout, writes and messages.
 * RenderMapPage emits the sections in that order and calls Svg for the drawing, where partitions
 * are rows and regions and bad blocks are laid over them by matching device and scaled offset. One
 * style table feeds the legend, the region colours and the state column, so these agree. Caller
 * text passes through Escape before it enters the markup, and nothing is kept between calls.
 */
#include "flash_map.h"

#include <algorithm>
#include <cstdio>

namespace pkgtool {
namespace {

// Pixel layout of the drawing: bars start at x = kLabelWidth, and the longest is kBarWidth wide.
// With the margin of 20 the picture is 230 + 640 + 20 = 890 wide.
constexpr int kLabelWidth = 230;
constexpr int kBarWidth = 640;
constexpr int kRowHeight = 46;
constexpr int kBarHeight = 22;
constexpr int kTop = 10;

struct StateStyle {
  RegionState state;
  const char* css_class;
  const char* colour;
  const char* legend;
};

// The order here is the order of the legend, and the first entry is also the fallback of StyleOf.
// A new RegionState needs a row, or it is shown as planned.
constexpr StateStyle kStates[] = {
    {RegionState::kPlanned, "planned", "#3b7dd8", "planned write"},
    {RegionState::kWritten, "written", "#2e9e44", "written, reads back equal"},
    {RegionState::kFailed, "failed", "#d93636", "failed or reads back different"},
};

const StateStyle& StyleOf(RegionState state) {
  for (const StateStyle& style : kStates) {
    if (style.state == state) return style;
  }
  return kStates[0];
}

// Quotes are replaced too, so the result fits attribute values as well as element text. The loop
// variable is unsigned so that UTF-8 bytes from 0x80 up pass through; as negative chars they would
// count as control characters.
std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters other than newline and tab become the replacement character, because
        // a numeric reference to them would not be valid markup.
        if (c < 0x20 && c != '\n' && c != '\t') {
          out += "&#xFFFD;";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Bytes(uint64_t bytes) {
  char text[48];
  if (bytes >= (1ULL << 20)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  }
  return text;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Horizontal position of a byte of a partition drawn `width` pixels long.
double At(uint64_t offset, uint64_t size, double width) {
  // An empty partition has no scale, and this avoids dividing by zero.
  if (size == 0) return 0;
  // Offsets past the end are clamped, so a mark's computed position stays within the bar. Offset
  // 256 KiB in a 1 MiB partition drawn 640 wide gives 160.
  return width * static_cast<double>(std::min(offset, size)) / static_cast<double>(size);
}

std::string Svg(const MapPage& page) {
  // Starting at 1 keeps the width division valid when every partition has size 0. With a largest
  // partition of 4 MiB, one of 1 MiB is drawn 160 pixels wide.
  uint64_t largest = 1;
  for (const MapPartition& p : page.partitions) largest = std::max(largest, p.size);
  // One row per partition plus a margin above and below: three partitions give 10 + 138 + 10 =
  // 158.
  const int height = kTop + kRowHeight * static_cast<int>(page.partitions.size()) + 10;
  std::string svg;
  char line[512];
  std::snprintf(line, sizeof line,
                "<svg id=\"flash-map\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                "viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"flash map\">\n",
                kLabelWidth + kBarWidth + 20, height, kLabelWidth + kBarWidth + 20, height);
  svg += line;
  int y = kTop;
  for (const MapPartition& p : page.partitions) {
    // To scale by size; a partition too small to see still gets a few pixels.
    const double width = std::max(4.0, kBarWidth * static_cast<double>(p.size) / static_cast<double>(largest));
    svg += "<g class=\"partition-row\">\n";
    // The temporary strings from Escape live until the end of this statement, so their c_str()
    // pointers are valid during the call.
    std::snprintf(line, sizeof line, "<text class=\"label\" x=\"0\" y=\"%d\">%s</text>\n", y + 15,
                  Escape(p.name).c_str());
    svg += line;
    std::snprintf(line, sizeof line, "<text class=\"device\" x=\"0\" y=\"%d\">%s &#183; %s</text>\n", y + 31,
                  Escape(p.device).c_str(), Bytes(p.size).c_str());
    svg += line;
    std::snprintf(line, sizeof line,
                  "<rect class=\"partition\" data-device=\"%s\" data-name=\"%s\" data-size=\"%llu\" x=\"%d\" "
                  "y=\"%d\" width=\"%.2f\" height=\"%d\"><title>%s %s, %s</title></rect>\n",
                  Escape(p.device).c_str(), Escape(p.name).c_str(), static_cast<unsigned long long>(p.size),
                  kLabelWidth, y + 4, width, kBarHeight, Escape(p.name).c_str(), Escape(p.device).c_str(),
                  Bytes(p.size).c_str());
    svg += line;
    // SVG paints later elements over earlier ones, so the order bar, regions, bad blocks keeps the
    // smaller marks visible.
    for (const MapRegion& r : page.regions) {
      // The device string is the only link between a region and its partition. A region with no
      // matching partition is not drawn but still appears in the table of writes.
      if (r.device != p.device) continue;
      const double x = At(r.offset, p.size, width);
      // The width is the difference of the two scaled ends, at least 2 pixels so that a short
      // write can be seen. In a 4 MiB bar 640 wide, 1 MiB at offset 1 MiB gives x = 160 and w =
      // 160.
      const double w = std::max(2.0, At(r.offset + r.length, p.size, width) - x);
      const StateStyle& style = StyleOf(r.state);
      std::snprintf(line, sizeof line,
                    "<rect class=\"region %s\" data-device=\"%s\" x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" "
                    "fill=\"%s\"><title>%s: %s at %s%s%s</title></rect>\n",
                    style.css_class, Escape(r.device).c_str(), kLabelWidth + x, y + 4, w, kBarHeight, style.colour,
                    Escape(r.component).c_str(), Bytes(r.length).c_str(), Hex(r.offset).c_str(),
                    r.note.empty() ? "" : ", ", Escape(r.note).c_str());
      svg += line;
    }
    // Without an erase size a block number cannot be turned into an offset, so no bad blocks are
    // drawn.
    if (p.erase_size != 0) {
      for (uint32_t block : p.bad_blocks) {
        // The cast makes the product 64-bit. Block 3 of 128 KiB starts at 393216, which in a 4 MiB
        // bar 640 wide is x = 60, with a width of 20.
        const double x = At(static_cast<uint64_t>(block) * p.erase_size, p.size, width);
        const double w = std::max(2.0, At(static_cast<uint64_t>(block + 1) * p.erase_size, p.size, width) - x);
        // The mark is 28 high and starts 3 pixels above the bar, so it sticks out on both sides
        // and shows even over a written region.
        std::snprintf(line, sizeof line,
                      "<rect class=\"bad-block\" x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" "
                      "fill=\"#222\"><title>bad block %u</title></rect>\n",
                      kLabelWidth + x, y + 1, w, kBarHeight + 6, block);
        svg += line;
      }
    }
    svg += "</g>\n";
    y += kRowHeight;
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace

std::string RenderMapPage(const MapPage& page) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + Escape(page.title) +
      "</title>\n<style>\n"
      "body{font-family:sans-serif;margin:24px;color:#222;background:#fff}\n"
      "h1{font-size:20px;margin:0 0 12px}\n"
      ".verdict{padding:10px 14px;border-radius:4px;font-size:18px;font-weight:bold;color:#fff}\n"
      ".verdict.accepted{background:#2e9e44}.verdict.refused{background:#d93636}\n"
      "table{border-collapse:collapse;margin:12px 0}td,th{padding:3px 10px;text-align:left;"
      "border-bottom:1px solid #ddd;font-size:14px}\n"
      "svg text{font-size:13px;fill:#222}svg text.device{fill:#666;font-size:12px}\n"
      "rect.partition{fill:#e6e6e6;stroke:#999}\n"
      ".legend span{display:inline-block;width:14px;height:14px;margin:0 4px 0 14px;vertical-align:middle}\n"
      "pre{background:#f5f5f5;padding:8px;font-size:12px;white-space:pre-wrap}\n"
      "</style>\n</head>\n<body>\n<h1>" +
      Escape(page.title) + "</h1>\n";
  // The colour of the banner follows page.accepted alone; the verdict text is not examined, so the
  // caller must keep the two consistent.
  html += std::string("<div id=\"verdict\" class=\"verdict ") + (page.accepted ? "accepted" : "refused") + "\">" +
          Escape(page.verdict) + "</div>\n";
  if (!page.facts.empty()) {
    html += "<table id=\"facts\">\n";
    for (const auto& [name, value] : page.facts) {
      html += "<tr><th>" + Escape(name) + "</th><td>" + Escape(value) + "</td></tr>\n";
    }
    html += "</table>\n";
  }
  html += "<h2>Flash</h2>\n<div class=\"legend\">";
  for (const StateStyle& style : kStates) {
    html += std::string("<span style=\"background:") + style.colour + "\"></span>" + style.legend;
  }
  // Bad blocks are not a RegionState, so their legend entry is added by hand with the same #222
  // that Svg uses.
  html += "<span style=\"background:#222\"></span>bad block</div>\n";
  html += Svg(page);
  if (!page.regions.empty()) {
    html +=
        "<table id=\"writes\">\n<tr><th>component</th><th>device</th><th>offset</th><th>length</th>"
        "<th>state</th><th>note</th></tr>\n";
    // Regions are listed in the caller's order with the exact byte length, while the drawing's
    // tooltips show it rounded.
    for (const MapRegion& r : page.regions) {
      html += "<tr><td>" + Escape(r.component) + "</td><td>" + Escape(r.device) + "</td><td>" + Hex(r.offset) +
              "</td><td>" + std::to_string(r.length) + "</td><td>" + StyleOf(r.state).legend + "</td><td>" +
              Escape(r.note) + "</td></tr>\n";
    }
    html += "</table>\n";
  }
  if (!page.messages.empty()) {
    html += "<h2>Messages</h2>\n<pre id=\"messages\">";
    // Inside "pre" the newline is kept, so each message starts on its own line.
    for (const std::string& message : page.messages) html += Escape(message) + "\n";
    html += "</pre>\n";
  }
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace pkgtool

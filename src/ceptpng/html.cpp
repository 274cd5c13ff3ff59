// The screen as a self-contained HTML page: the library's picture as a PNG
// image in the page, scaled by the browser without smoothing, so the page
// shows the same dots as the PNG file.
#include "ceptpng/ceptpng.h"


namespace cept {

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out.push_back(c);
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(DIGITS[(v >> 18) & 63]);
        out.push_back(DIGITS[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? DIGITS[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? DIGITS[v & 63] : '=');
    }
    return out;
}

}  // namespace

std::string renderhtml(const Screen& screen, int across, int down, const LookOptions& options,
                       const std::string& title) {
    std::string png = encodepng(drawpicture(screen, options));
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escaped(title) +
           "</title>\n"
           "<style>html,body{margin:0;padding:0;background:#000;overflow:hidden}"
           "img{display:block;image-rendering:pixelated}</style></head>\n"
           "<body><img width=\"" + std::to_string(SCREENWIDTH * across) + "\" height=\"" +
           std::to_string(SCREENHEIGHT * down) + "\" alt=\"\" src=\"data:image/png;base64," + base64(png) +
           "\"></body></html>\n";
}

}  // namespace cept

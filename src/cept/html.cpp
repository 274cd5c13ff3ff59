// The screen as a self-contained HTML page: one SVG picture of 480 x 240
// dots, scaled. Backgrounds and the glyphs drawn as dots are rectangles on
// the dot grid, so a browser draws them exactly; letters are text in a
// monospace font stretched to the cell.
#include "render.h"

#include <cstdio>

namespace cept {

namespace {

std::string hex(Rgb c) {
    char buf[16];
    snprintf(buf, sizeof buf, "#%02x%02x%02x", (c.r & 15) * 17, (c.g & 15) * 17, (c.b & 15) * 17);
    return buf;
}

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

void rect(std::string& out, int x, int y, int w, int h, Rgb c) {
    char buf[96];
    snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>", x, y, w, h,
             hex(c).c_str());
    out += buf;
}

// The cell's dots as rectangles, runs of one colour on each dot row.
void dots(std::string& out, const Screen& screen, const Cell& cell, const Dots& d, int x0, int y0, int h) {
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < 12;) {
            int dot = d[y * 12 + x];
            int end = x + 1;
            while (end < 12 && d[y * 12 + end] == dot) ++end;
            if (dot != DOTBACKGROUND) rect(out, x0 + x, y0 + y, end - x, 1, dotcolour(screen, cell, dot));
            x = end;
        }
    }
}

// A letter fitted to its cell; the piece of an enlarged one through a
// window of the cell's size.
void letter(std::string& out, const Screen& screen, const Cell& cell, const std::string& text, int x0, int y0,
            int h) {
    Size size = cell.attr.size;
    int wm = (size == Size::doublewidth || size == Size::doublesize) ? 2 : 1;
    int hm = (size == Size::doubleheight || size == Size::doublesize) ? 2 : 1;
    // The font's advance is 0.6 of its size: stretched to 10 dots of the
    // 12 (20 of 24 for double width), one dot of space on either side.
    double fontsize = 1.1 * h * hm;
    double stretch = 10.0 * wm / (0.602 * fontsize);
    char buf[320];
    std::string fill = hex(foreground(screen, cell));
    if (wm == 1 && hm == 1) {
        snprintf(buf, sizeof buf, "<text transform=\"translate(%d %d) scale(%.3f 1)\" font-size=\"%.1f\" fill=\"%s\">",
                 x0 + 1, y0 + h * 8 / 10, stretch, fontsize, fill.c_str());
        out += buf + escaped(text) + "</text>";
    } else {
        int ox = (cell.piece & PIECERIGHT) ? 12 : 0;
        int oy = (hm == 2 && !(cell.piece & PIECEUPPER)) ? h : 0;
        snprintf(buf, sizeof buf,
                 "<svg x=\"%d\" y=\"%d\" width=\"12\" height=\"%d\" viewBox=\"%d %d 12 %d\">"
                 "<text transform=\"translate(%d %d) scale(%.3f 1)\" font-size=\"%.1f\" fill=\"%s\">",
                 x0, y0, h, ox, oy, h, wm, hm * h * 8 / 10, stretch, fontsize, fill.c_str());
        out += buf + escaped(text) + "</text></svg>";
    }
    if (cell.attr.underline && !(cell.piece & PIECEUPPER)) rect(out, x0, y0 + h - 1, 12, 1, foreground(screen, cell));
}

}  // namespace

std::string renderhtml(const Screen& screen, int scale, bool reveal, const std::string& title) {
    int h = SCREENHEIGHT / screen.rows;
    char buf[512];
    snprintf(buf, sizeof buf,
             "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title>\n"
             "<style>html,body{margin:0;padding:0;background:#000;overflow:hidden}svg{display:block}"
             "text{font-family:\"DejaVu Sans Mono\",monospace;white-space:pre}"
             "@keyframes flash{50%%{opacity:0}}.flash{animation:flash 1s step-end infinite}</style></head>\n"
             "<body><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
             "shape-rendering=\"crispEdges\">\n",
             escaped(title).c_str(), SCREENWIDTH * scale, SCREENHEIGHT * scale, SCREENWIDTH, SCREENHEIGHT);
    std::string out = buf;
    for (int r = 0; r < screen.rows; ++r) {
        int y0 = r * h;
        // The backgrounds, runs of one colour.
        for (int c = 0; c < COLUMNS;) {
            Rgb bg = background(screen, screen.cells[r][c]);
            int end = c + 1;
            while (end < COLUMNS && background(screen, screen.cells[r][end]) == bg) ++end;
            rect(out, c * CELLWIDTH, y0, (end - c) * CELLWIDTH, h, bg);
            c = end;
        }
        for (int c = 0; c < COLUMNS; ++c) {
            const Cell& cell = screen.cells[r][c];
            if (cell.attr.conceal && !reveal) continue;
            std::string fg;
            Dots d;
            if (celldots(screen, cell, h, d)) {
                dots(fg, screen, cell, d, c * CELLWIDTH, y0, h);
            } else {
                std::string text = glyphtext(glyphof(cell));
                if (text != " " || cell.attr.underline) letter(fg, screen, cell, text, c * CELLWIDTH, y0, h);
            }
            if (fg.empty()) continue;
            out += cell.attr.flash ? "<g class=\"flash\">" + fg + "</g>" : fg;
        }
        out.push_back('\n');
    }
    out += "</svg></body></html>\n";
    return out;
}

}  // namespace cept

/*
 * Draws a boot story as one self-contained SVG, written straight to the stream from top to bottom.
 * write_svg adds up the row heights first, because the header, the grid lines and the safe-mode
 * band need the total before any row is out. Axis, rows and legend then follow in that order; SVG
 * paints later elements over earlier ones, so the grid lies behind the bars and a row's marks lie
 * on top of its bars. plot turns ticks into x positions, and the data- attributes keep the exact
 * ticks. Colours come from STYLE through class names, which must agree with mark_class, the bar
 * classes and the legend.
 */
#include "tools/timeline/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

namespace timeline {

namespace {

constexpr int LABEL_WIDTH = 230;
constexpr int PLOT_WIDTH = 880;
constexpr int RIGHT_MARGIN = 40;
constexpr int AXIS_HEIGHT = 56;
constexpr int ROW_HEIGHT = 26;
// Process 1's row has a line of labels above its bar (deaths) and one below
// (generations), as a death and a reincarnation fall on one tick.
constexpr int PROCESS_ONE_ROW_HEIGHT = 46;
constexpr int LABEL_ABOVE = 10;  // baseline below the row's top
constexpr int LABEL_BELOW = 3;   // baseline above the row's bottom
// At y 52, just above the first row, which starts at 56.
constexpr int SAFE_MODE_LABEL_Y = AXIS_HEIGHT - 4;
constexpr int BAR_HEIGHT = 14;
constexpr int LEGEND_ROW_HEIGHT = 22;
// The height below reserves room for this many rows; a static_assert in write_legend checks that
// the entries fit.
constexpr int LEGEND_ROWS = 2;
constexpr int LEGEND_HEIGHT = 22 + LEGEND_ROWS * LEGEND_ROW_HEIGHT;
constexpr int MARK_SIZE = 5;
constexpr int TEXT_HEIGHT = 10;
constexpr int WANTED_GRID_LINES = 10;
constexpr int LEGEND_ENTRY_WIDTH = 145;
constexpr int AXIS_TITLE_GAP = 22;
constexpr int TICK_LABEL_Y = 20;
constexpr int SECOND_LABEL_Y = 36;
constexpr int GRID_ABOVE_ROWS = 12;   // the grid starts this far above the first row
constexpr int ROW_LABEL_GAP = 8;      // between a row's label and the plot
constexpr int TEXT_GAP = 3;           // between a bar or mark and its text
constexpr int BASELINE_DROP = 4;      // from a row's middle to the baseline of its text
constexpr int LINE_INSET = 2;         // a mark's line stops short of the row's edges
constexpr int LEGEND_MARK_Y = 10;
constexpr int LEGEND_TEXT_Y = 19;
constexpr int LEGEND_TEXT_X = 10;
constexpr int LEGEND_GAP = 6;
constexpr double US_PER_SECOND = 1e6;
// STYLE has the classes g1 to g4, so write_row caps the class number here.
constexpr int SAFE_GENERATION = 4;  // the bar colours stop changing here

// Makes text fit for element content and for attributes in double quotes. An apostrophe passes
// unchanged, so the result must not go into a single-quoted attribute. The cast to unsigned char
// keeps UTF-8 bytes, which are negative where char is signed, from being taken for control bytes.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // Control bytes are not allowed in XML text.
            out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return out;
}

// The grid step: 1, 2 or 5 times a power of ten, giving about ten lines.
int64_t grid_step(int64_t span) {
    int64_t step = 1;
    for (;;) {
        // The first step that fits wins. A span of 1234 gives 12 at step 100, which is too many,
        // and 6 at step 200, so 200 is returned. The division truncates: a span of 109 is content
        // with step 10 and draws eleven lines, 0 to 100.
        for (int64_t factor : {1, 2, 5})
            if (span / (step * factor) <= WANTED_GRID_LINES) return step * factor;
        step *= 10;
    }
}

// 150 ticks of 10000 us give "1.5 s". The product is formed in double, so large tick counts cannot
// overflow an integer, and %g drops trailing zeros.
std::string seconds_text(int64_t ticks, int64_t tick_us) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ticks) * static_cast<double>(tick_us) / US_PER_SECOND);
    return text;
}

// Maps ticks onto the plot: tick 0 lies at x 230 and tick span at 1110, and with a span of 200
// tick 50 lies at 450. The span is a divisor and must not be 0; write_svg sees to that.
struct plot {
    int64_t span;
    double x(int64_t tick) const { return LABEL_WIDTH + static_cast<double>(tick) * PLOT_WIDTH / static_cast<double>(span); }
};

// One decimal and no exponent, enough for a position in the picture; exact ticks go into the data-
// attributes instead.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The order matters: process 1 comes before everything else, and a supervisor stays one even if
// its row has a label. Of the rest, a labelled row is a job.
const char* row_class(const process_row& row) {
    if (row.pid == 1) return "process-one";
    if (row.supervisor) return "supervisor";
    return row.label.empty() ? "other" : "job";
}

void write_axis(const plot& p, int64_t tick_us, int height, std::ostream& out) {
    const int64_t step = grid_step(p.span);
    out << "<g class=\"axis\">\n";
    out << "<text x=\"" << LABEL_WIDTH - AXIS_TITLE_GAP << "\" y=\"" << TICK_LABEL_Y << "\" text-anchor=\"end\" class=\"axis-title\">ticks</text>\n";
    out << "<text x=\"" << LABEL_WIDTH - AXIS_TITLE_GAP << "\" y=\"" << SECOND_LABEL_Y << "\" text-anchor=\"end\" class=\"axis-title\">seconds</text>\n";
    // The end is included, so the last tick gets a line of its own when it is a multiple of the
    // step.
    for (int64_t tick = 0; tick <= p.span; tick += step) {
        const std::string x = number(p.x(tick));
        // The line runs from y 44, a little above the first row, to the bottom of the rows, where
        // the legend's space begins.
        out << "<line class=\"grid\" x1=\"" << x << "\" y1=\"" << AXIS_HEIGHT - GRID_ABOVE_ROWS << "\" x2=\"" << x << "\" y2=\""
            << height - LEGEND_HEIGHT << "\"/>\n";
        out << "<text class=\"tick-label\" data-tick=\"" << tick << "\" x=\"" << x << "\" y=\"" << TICK_LABEL_Y << "\">" << tick << "</text>\n";
        out << "<text class=\"second-label\" data-tick=\"" << tick << "\" x=\"" << x << "\" y=\"" << SECOND_LABEL_Y << "\">"
            << seconds_text(tick, tick_us) << "</text>\n";
    }
    out << "</g>\n";
}

// write_svg uses this for the total and for the step to the next row, and write_row for the layout
// inside the row. All of them must agree, or rows overlap or run into the legend.
int row_height(const process_row& row) { return row.pid == 1 ? PROCESS_ONE_ROW_HEIGHT : ROW_HEIGHT; }

// Safe mode holds for the rest of the boot: a band over every row from its
// start, named at the top of the plot.
void write_safe_mode(const plot& p, const mark& m, int bottom, std::ostream& out) {
    // The band reaches from here to the plot's right edge and is at least 1 unit wide, so safe
    // mode entered on the last tick still shows. It starts under the axis, not at the row's own
    // top, and the rows written later paint over it.
    const double x = p.x(m.tick);
    out << "<g class=\"mark " << mark_class(m.kind) << "\" data-tick=\"" << m.tick << "\">"
        << "<title>" << escaped(m.text) << " from tick " << m.tick << "</title>"
        << "<rect class=\"band\" x=\"" << number(x) << "\" y=\"" << AXIS_HEIGHT << "\" width=\""
        << number(std::max(1.0, p.x(p.span) - x)) << "\" height=\"" << bottom - AXIS_HEIGHT << "\"/>"
        << "<line x1=\"" << number(x) << "\" y1=\"" << SAFE_MODE_LABEL_Y - TEXT_HEIGHT << "\" x2=\"" << number(x)
        << "\" y2=\"" << bottom << "\"/>"
        << "<text class=\"mark-label\" x=\"" << number(x + TEXT_GAP) << "\" y=\"" << SAFE_MODE_LABEL_Y << "\">"
        << escaped(m.text) << "</text></g>\n";
}

void write_mark(const plot& p, const mark& m, int top, int height, int bottom, std::ostream& out) {
    // Only this kind reaches beyond its row, which is why bottom is passed in; the other marks
    // stay between top and top + height.
    if (m.kind == mark_kind::safe_mode) {
        write_safe_mode(p, m, bottom, out);
        return;
    }
    const double x = p.x(m.tick);
    const int middle = top + height / 2;
    // A death sits on the bar's upper edge and the reincarnation that
    // follows it on the lower one, so that both show on one tick.
    const bool upper = m.kind == mark_kind::death;
    const bool lower = m.kind == mark_kind::reincarnation;
    // In process 1's row at top 56 with height 46 the middle is 79. A death is centred at 72 with
    // its label at 66, a reincarnation at 86 with its label at 99, and the remaining kinds at 79.
    const int centre = upper ? middle - BAR_HEIGHT / 2 : lower ? middle + BAR_HEIGHT / 2 : middle;
    const int label_y = lower ? top + height - LABEL_BELOW : top + LABEL_ABOVE;
    // A death's line stops at the middle and a reincarnation's starts there, so neither covers the
    // other on a shared tick. The path starts MARK_SIZE above the centre and runs right-down,
    // left-down and left-up before closing, which makes a diamond.
    out << "<g class=\"mark " << mark_class(m.kind) << "\" data-tick=\"" << m.tick << "\">"
        << "<title>" << escaped(m.text) << " at tick " << m.tick << "</title>"
        << "<line x1=\"" << number(x) << "\" y1=\"" << (lower ? middle : top + LINE_INSET) << "\" x2=\"" << number(x)
        << "\" y2=\"" << (upper ? middle : top + height - LINE_INSET) << "\"/>"
        << "<path d=\"M" << number(x) << " " << centre - MARK_SIZE << " l" << MARK_SIZE << " " << MARK_SIZE << " l-"
        << MARK_SIZE << " " << MARK_SIZE << " l-" << MARK_SIZE << " -" << MARK_SIZE << " z\"/>"
        << "<text class=\"mark-label\" x=\"" << number(x + MARK_SIZE + LINE_INSET) << "\" y=\"" << label_y << "\">"
        << escaped(m.text) << "</text></g>\n";
}

// Draws one bar, centred in its row, with a tooltip and an optional text. tip and text are escaped
// here, so callers pass them raw; kind goes out as it is and must be a plain list of class names.
// A running bar gets a dashed outline and an empty data-end, though it is drawn up to the end it
// was given.
void write_bar(const plot& p, const char* kind, int64_t start, int64_t end, bool running, int top, int height,
               const std::string& tip, const std::string& text, std::ostream& out) {
    const double x = p.x(start);
    // A process that starts and ends on one tick would have no width; 1 unit keeps it visible.
    const double width = std::max(1.0, p.x(end) - x);
    out << "<rect class=\"bar " << kind << (running ? " running" : "") << "\" data-start=\"" << start
        << "\" data-end=\"" << (running ? std::string("") : std::to_string(end)) << "\" x=\"" << number(x)
        << "\" y=\"" << top + (height - BAR_HEIGHT) / 2 << "\" width=\"" << number(width) << "\" height=\""
        << BAR_HEIGHT << "\"><title>" << escaped(tip) << "</title></rect>\n";
    // Written after the rectangle, which would otherwise cover it.
    if (!text.empty())
        out << "<text class=\"bar-label\" x=\"" << number(x + TEXT_GAP) << "\" y=\"" << top + height / 2 + BASELINE_DROP << "\">"
            << escaped(text) << "</text>\n";
}

void write_row(const plot& p, const process_row& row, int64_t last_tick, int top, int bottom, std::ostream& out) {
    // An end of -1 means no exit was seen, so the bar runs to the last tick of the trace.
    const bool running = row.end < 0;
    const int64_t end = running ? last_tick : row.end;
    const int height = row_height(row);
    out << "<g class=\"row " << row_class(row) << "\" data-pid=\"" << row.pid << "\" data-label=\""
        << escaped(row.label) << "\" data-program=\"" << escaped(row.program) << "\">\n";
    out << "<text class=\"row-label\" x=\"" << LABEL_WIDTH - ROW_LABEL_GAP << "\" y=\"" << top + height / 2 + BASELINE_DROP
        << "\" text-anchor=\"end\">" << escaped(row.title()) << "</text>\n";
    const std::string ending = running ? "still running at the end of the trace" : row.end_text;
    // A row without generations gets a single bar, and the loop below then does nothing.
    if (row.generations.empty()) {
        write_bar(p, row_class(row), row.start, end, running, top, height,
                  row.title() + ": ticks " + std::to_string(row.start) + " to " + std::to_string(end) + ", " + ending,
                  "", out);
    }
    for (size_t i = 0; i < row.generations.size(); i++) {
        const generation_span& g = row.generations[i];
        const bool last = i + 1 == row.generations.size();
        // A generation lasts until the next one starts, and the last until the row's end. Starts
        // at 0 and 300 in a row that ends at 500 give bars 0 to 300 and 300 to 500; only the last
        // one can be drawn as running.
        const int64_t g_end = last ? end : row.generations[i + 1].start;
        // The name keeps the real number while the colour class is capped: generation 6 is drawn
        // as g4, but its tooltip says 6.
        const std::string name = "generation " + std::to_string(g.generation);
        // Later generations are named by their reincarnation marks.
        write_bar(p, ("process-one generation g" + std::to_string(std::min(g.generation, SAFE_GENERATION))).c_str(),
                  g.start, g_end, last && running, top, height,
                  name + ": ticks " + std::to_string(g.start) + " to " + std::to_string(g_end),
                  i == 0 ? "gen " + std::to_string(g.generation) : "", out);
    }
    // After the bars, so that the marks are painted on top of them.
    for (const mark& m : row.marks) write_mark(p, m, top, height, bottom, out);
    out << "</g>\n";
}

// The class names repeat those of mark_class, so the diamonds here take the same colours as the
// marks in the rows. A new kind of mark needs an entry here and a rule in STYLE as well.
void write_legend(int top, std::ostream& out) {
    const struct {
        const char* cls;
        const char* text;
    } entries[] = {
        {"job-restart", "job restart"},       {"supervisor-restart", "supervisor restarted"},
        {"supervisor-replaced", "supervisor replaced"}, {"death", "process 1 dies"},
        {"reincarnation", "reincarnation"},   {"safe-mode", "safe mode"},
        {"frozen", "frozen"},                 {"thawed", "thawed"},
    };
    // 880 / 145 gives 6 entries to a row, so the 8 entries fill one row and start a second.
    constexpr int per_row = PLOT_WIDTH / LEGEND_ENTRY_WIDTH;
    // Rounds up: (8 + 5) / 6 is 2. Twelve entries would still fit, and a thirteenth stops the
    // build instead of running off the picture.
    static_assert((std::size(entries) + per_row - 1) / per_row <= LEGEND_ROWS, "the legend fits its rows");
    out << "<g class=\"legend\">\n";
    int i = 0;
    for (const auto& e : entries) {
        // The seventh entry has i = 6, so it returns to x 230 and moves down by one legend row.
        const int x = LABEL_WIDTH + (i % per_row) * LEGEND_ENTRY_WIDTH;
        const int y = top + (i / per_row) * LEGEND_ROW_HEIGHT;
        out << "<g class=\"legend-entry " << e.cls << "\"><path d=\"M" << x << " " << y + LEGEND_MARK_Y << " l" << MARK_SIZE
            << " " << MARK_SIZE << " l-" << MARK_SIZE << " " << MARK_SIZE << " l-" << MARK_SIZE << " -" << MARK_SIZE
            << " z\"/><text x=\"" << x + LEGEND_TEXT_X << "\" y=\"" << y + LEGEND_TEXT_Y << "\">" << e.text << "</text></g>\n";
        i++;
    }
    out << "</g>\n";
}

// Embedded in the picture, so the SVG needs no other file. A mark's colour is set through the
// class of its group, which reaches the path and line inside. A bar needs both of its classes on
// the rectangle, as in .bar.g1, and process 1's bars take their fill from g1 to g4 alone.
constexpr char STYLE[] = R"(<style>
text { font-family: sans-serif; font-size: 12px; fill: #222; }
.axis-title { font-weight: bold; }
.tick-label, .second-label { font-size: 10px; text-anchor: middle; fill: #555; }
.grid { stroke: #ddd; stroke-width: 1; }
.bar { stroke: #333; stroke-width: 0.5; }
.bar.job { fill: #7fb3e0; }
.bar.supervisor { fill: #b39ddb; }
.bar.other { fill: #c8c8c8; }
.bar.running { stroke-dasharray: 3 2; }
.bar.g1 { fill: #a5d6a7; } .bar.g2 { fill: #81c784; } .bar.g3 { fill: #66bb6a; } .bar.g4 { fill: #ef9a9a; }
.bar-label { font-size: 10px; }
.mark-label { font-size: 10px; }
.mark line { stroke-width: 1.5; }
.job-restart path, .job-restart line { fill: #fb8c00; stroke: #fb8c00; }
.supervisor-restart path, .supervisor-restart line { fill: #6a1b9a; stroke: #6a1b9a; }
.supervisor-replaced path, .supervisor-replaced line { fill: #ab47bc; stroke: #ab47bc; }
.death path, .death line { fill: #c62828; stroke: #c62828; }
.reincarnation path, .reincarnation line { fill: #2e7d32; stroke: #2e7d32; }
.safe-mode path, .safe-mode line { fill: #000; stroke: #000; stroke-dasharray: 4 3; }
.safe-mode .band { fill: #000; fill-opacity: 0.06; stroke: none; }
.frozen path, .frozen line, .thawed path, .thawed line { fill: #0277bd; stroke: #0277bd; }
</style>
)";

}  // namespace

void write_svg(const boot_story& story, int64_t tick_us, std::ostream& out) {
    // A trace whose ticks are all 0 would give a span of 0, and plot::x divides by the span.
    const plot p{std::max<int64_t>(story.last_tick, 1)};
    int rows_height = 0;
    for (const process_row& row : story.rows) rows_height += row_height(row);
    // Process 1 and two other processes give 56 + (46 + 26 + 26) + 66 = 220.
    const int height = AXIS_HEIGHT + rows_height + LEGEND_HEIGHT;
    const int width = LABEL_WIDTH + PLOT_WIDTH + RIGHT_MARGIN;
    // The true last tick is written here and in the title, even when the span was raised to 1 for
    // the drawing.
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height << "\" data-last-tick=\"" << story.last_tick
        << "\" data-tick-us=\"" << tick_us << "\">\n"
        << "<title>TyxOS boot: " << story.rows.size() << " processes over " << story.last_tick << " ticks ("
        << seconds_text(story.last_tick, tick_us) << ")</title>\n"
        << STYLE << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    write_axis(p, tick_us, height, out);
    int top = AXIS_HEIGHT;
    for (const process_row& row : story.rows) {
        // The bottom of all rows is the same for each call, so a safe-mode band reaches the last
        // row from whichever row it is drawn in.
        write_row(p, row, story.last_tick, top, AXIS_HEIGHT + rows_height, out);
        top += row_height(row);
    }
    // top has moved past the last row by now, so the legend starts right below the rows.
    write_legend(top + LEGEND_GAP, out);
    out << "</svg>\n";
}

}  // namespace timeline

#include "Vornhale/UI/Symbols.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QTextLayout>
#include <QString>

#include "platform/Log.hpp"

namespace vornhale::ui {

namespace {

struct SymbolGlyph {
    std::string_view name;
    char32_t codePoint; // from the Material Icons code point list
};

// Every symbol the windows, sheets and lists name, with the nearest Material Icons glyph, in
// name order.
constexpr std::array symbolTable{
    SymbolGlyph{"arrow.down", 0xe5db},                    // arrow_downward
    SymbolGlyph{"arrow.down.circle", 0xf181},             // arrow_circle_down
    SymbolGlyph{"arrow.down.doc", 0xe2c4},                // file_download
    SymbolGlyph{"arrow.triangle.2.circlepath", 0xe627},   // sync
    SymbolGlyph{"arrow.up", 0xe5d8},                      // arrow_upward
    SymbolGlyph{"arrow.up.circle", 0xf182},               // arrow_circle_up
    SymbolGlyph{"arrow.uturn.backward", 0xe166},          // undo
    SymbolGlyph{"checkmark", 0xe5ca},                     // check
    SymbolGlyph{"checkmark.circle", 0xe92d},              // check_circle_outline
    SymbolGlyph{"checkmark.circle.fill", 0xe86c},         // check_circle
    SymbolGlyph{"chevron.down", 0xe5cf},                  // expand_more
    SymbolGlyph{"chevron.left", 0xe5cb},                  // chevron_left
    SymbolGlyph{"chevron.right", 0xe5cc},                 // chevron_right
    SymbolGlyph{"chevron.up", 0xe5ce},                    // expand_less
    SymbolGlyph{"chevron.up.chevron.down", 0xe5d7},       // unfold_more
    SymbolGlyph{"circle.lefthalf.filled", 0xeb37},        // contrast
    SymbolGlyph{"cloud", 0xe2bd},                         // cloud
    SymbolGlyph{"doc", 0xe873},                           // description
    SymbolGlyph{"doc.on.doc", 0xe14d},                    // content_copy
    SymbolGlyph{"ellipsis", 0xe5d3},                      // more_horiz
    SymbolGlyph{"ellipsis.circle", 0xef64},               // pending
    SymbolGlyph{"exclamationmark", 0xe645},               // priority_high
    SymbolGlyph{"exclamationmark.circle.fill", 0xe000},   // error
    SymbolGlyph{"exclamationmark.triangle", 0xf083},      // warning_amber
    SymbolGlyph{"exclamationmark.triangle.fill", 0xe002}, // warning
    SymbolGlyph{"externaldrive", 0xe1db},                 // storage
    SymbolGlyph{"folder", 0xe2c8},                        // folder_open
    SymbolGlyph{"folder.fill", 0xe2c7},                   // folder
    SymbolGlyph{"gearshape", 0xe8b8},                     // settings
    SymbolGlyph{"info", 0xe88f},                          // info_outline
    SymbolGlyph{"key", 0xe73c},                           // key
    SymbolGlyph{"laptopcomputer", 0xe31e},                // laptop
    SymbolGlyph{"lock", 0xe897},                          // lock
    SymbolGlyph{"pause.fill", 0xe034},                    // pause
    SymbolGlyph{"play.fill", 0xe037},                     // play_arrow
    SymbolGlyph{"plus", 0xe145},                          // add
    SymbolGlyph{"safari", 0xe87a},                        // explore
    SymbolGlyph{"server.rack", 0xe875},                   // dns
    SymbolGlyph{"shippingbox", 0xe1a1},                   // inventory_2
    SymbolGlyph{"sparkles", 0xe65f},                      // auto_awesome
    SymbolGlyph{"terminal", 0xeb8e},                      // terminal
    SymbolGlyph{"trash", 0xe92e},                         // delete_outline
    SymbolGlyph{"trash.fill", 0xe872},                    // delete
    SymbolGlyph{"triangle", 0xe86b},                      // change_history
    SymbolGlyph{"xmark", 0xe5cd},                         // close
};

// A missing name is a programming slip, not a user's problem: say it once, not on every repaint.
void logUnknownOnce(std::string_view name) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> logged;
    const std::lock_guard lock(mutex);
    if (logged.contains(name)) return;
    logged.emplace(name);
    static const Logger logger("app.kelvo.vornhale", "ui");
    logger.error("no glyph for the symbol {}", name);
}

// The icon font of one size with what centring a glyph needs, made once per size: symbols are
// drawn on every repaint of every row.
struct SymbolFace {
    QFont font;
    QFontMetricsF metrics;
    struct Glyph {
        QString text;
        double advance;
        // The glyph as shaped once: a list draws the same few symbols hundreds of times.
        QGlyphRun run;
    };
    std::map<char32_t, Glyph> glyphs;
};

SymbolFace& symbolFace(double size) {
    // Per thread: painting onto images may happen off the main thread.
    thread_local std::map<double, SymbolFace> faces;
    auto found = faces.find(size);
    if (found == faces.end()) {
        const QFont font = symbolFont(size);
        found = faces.emplace(size, SymbolFace{font, QFontMetricsF(font), {}}).first;
    }
    return found->second;
}

} // namespace

std::optional<char32_t> symbolCodePoint(std::string_view name) {
    // The table is kept in name order (a test holds it so): looked up on every repaint.
    const auto found = std::lower_bound(symbolTable.begin(), symbolTable.end(), name,
                                        [](const SymbolGlyph& symbol, std::string_view key) { return symbol.name < key; });
    if (found != symbolTable.end() && found->name == name) return found->codePoint;
    return std::nullopt;
}

std::vector<std::string> symbolNames() {
    std::vector<std::string> names;
    for (const SymbolGlyph& symbol : symbolTable) names.emplace_back(symbol.name);
    return names;
}

QFont symbolFont(double size) {
    QFont font = systemFont(size);
    font.setFamily(QStringLiteral("Material Icons"));
    font.setWeight(QFont::Normal);
    return font;
}

void drawSymbol(QPainter& painter, const QRectF& rect, std::string_view name, double size, const QColor& color) {
    const std::optional<char32_t> codePoint = symbolCodePoint(name);
    if (!codePoint) {
        logUnknownOnce(name);
        return;
    }
    SymbolFace& face = symbolFace(size);
    auto glyph = face.glyphs.find(*codePoint);
    if (glyph == face.glyphs.end()) {
        const char32_t ucs4[] = {*codePoint};
        const QString text = QString::fromUcs4(ucs4, 1);
        QTextLayout layout(text, face.font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        QGlyphRun run;
        if (runs.size() == 1) {
            run = runs.front();
            // Placed at the baseline it is drawn at, as drawText places its text.
            QList<QPointF> positions = run.positions();
            const double ascent = layout.lineAt(0).ascent();
            for (QPointF& position : positions) position.ry() -= ascent;
            run.setPositions(positions);
        }
        glyph = face.glyphs.emplace(*codePoint, SymbolFace::Glyph{text, face.metrics.horizontalAdvance(text), run}).first;
    }
    // Centred as a line of its own would be: the advance across, ascent and descent down.
    const QPointF baseline(rect.center().x() - glyph->second.advance / 2,
                           rect.center().y() + (face.metrics.ascent() - face.metrics.descent()) / 2);
    const QFont font = painter.font();
    const QPen pen = painter.pen();
    painter.setFont(face.font);
    painter.setPen(color);
    if (!glyph->second.run.glyphIndexes().isEmpty())
        painter.drawGlyphRun(baseline, glyph->second.run);
    else
        painter.drawText(baseline, glyph->second.text);
    painter.setFont(font);
    painter.setPen(pen);
}

} // namespace vornhale::ui

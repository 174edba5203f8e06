#include "subtitles/term_highlight.h"

#include <QApplication>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>

namespace norvale {

std::vector<std::pair<int, int>> term_spans(const Glossary& glossary, const QString& text) {
    const std::string utf8 = text.toStdString();
    std::vector<std::pair<std::size_t, std::size_t>> found;  // bytes: start, end
    for (const auto& e : glossary.entries) {
        std::size_t from = 0;
        while (const auto at = find_term(e.term, utf8, from)) {
            found.emplace_back(*at, *at + e.term.size());
            from = *at + e.term.size();
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::vector<std::pair<int, int>> spans;
    std::size_t covered = 0;
    for (const auto& [start, end] : found) {
        if (start < covered) continue;
        covered = end;
        const int from = static_cast<int>(QString::fromUtf8(utf8.data(), start).size());
        const int to = static_cast<int>(QString::fromUtf8(utf8.data(), end).size());
        spans.emplace_back(from, to - from);
    }
    return spans;
}

TermHighlight::TermHighlight(const Glossary& glossary, QObject* parent)
    : QStyledItemDelegate(parent), glossary_(glossary) {}

void TermHighlight::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const auto spans = term_spans(glossary_, opt.text);
    if (spans.empty()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QString text = opt.text;
    opt.text.clear();
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

    const QRect rect =
        style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget).adjusted(3, 0, -3, 0);
    QTextLayout layout(text, opt.font);
    QList<QTextLayout::FormatRange> formats;
    for (const auto& [start, length] : spans) {
        QTextLayout::FormatRange range;
        range.start = start;
        range.length = length;
        range.format.setBackground(QColor(0xFF, 0xE0, 0x82));
        range.format.setForeground(QColor(0x20, 0x20, 0x20));
        range.format.setFontWeight(QFont::DemiBold);
        formats.append(range);
    }
    layout.setFormats(formats);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid()) return;
    line.setLineWidth(1e6);
    const bool selected = opt.state & QStyle::State_Selected;
    painter->save();
    painter->setClipRect(rect);
    painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    const qreal y = rect.top() + (rect.height() - line.height()) / 2;
    layout.draw(painter, QPointF(rect.left(), y));
    painter->restore();
}

}  // namespace norvale

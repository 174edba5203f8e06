#pragma once
// The subtitle dialog's caption cells with the glossary's terms marked, so a
// user correcting captions before export sees where the names and terms are
// (and where the recognizer missed one).

#include <QString>
#include <QStyledItemDelegate>
#include <utility>
#include <vector>

#include "app/glossary.h"

namespace norvale {

// The places of the glossary's terms in `text`: (start, length) in UTF-16
// units, in order, not overlapping (a longer term wins where two start alike).
std::vector<std::pair<int, int>> term_spans(const Glossary& glossary, const QString& text);

class TermHighlight : public QStyledItemDelegate {
  public:
    TermHighlight(const Glossary& glossary, QObject* parent);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  private:
    const Glossary& glossary_;
};

}  // namespace norvale

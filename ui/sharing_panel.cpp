#include "ui/sharing_panel.h"

#include <QGroupBox>
#include <QVBoxLayout>

#include "ui/caption_page_panel.h"
#include "ui/fit_scroll_area.h"
#include "ui/named.h"
#include "ui/texts.h"

namespace norvale {

SharingPanel::SharingPanel(CaptionPagePanel* pages, QWidget* extra_languages, QWidget* parent)
    : QWidget(parent) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* sharing = named(new QGroupBox(tq("grp.sharing")), "grp_sharing");
    auto* rows = new QVBoxLayout(sharing);
    rows->addWidget(pages);
    broadcast_rows_ = new QVBoxLayout;
    broadcast_rows_->setContentsMargins(0, 0, 0, 0);
    rows->addLayout(broadcast_rows_);
    column->addWidget(sharing);
    column->addWidget(extra_languages);
    column->addStretch();
    // A screen too short for the QR code and the languages scrolls them.
    auto* scroll = new FitScrollArea(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

void SharingPanel::add_broadcast_row(QWidget* row) {
    broadcast_rows_->addWidget(row);
}

}  // namespace norvale

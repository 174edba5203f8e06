#pragma once
// The control panel's second place, opened beside the main view from the
// button row: what reaches the audience (the caption page, the audience page
// with its QR code, and a broadcast's row to come) and the extra caption
// languages those pages offer.

#include <QWidget>

class QVBoxLayout;

namespace norvale {

class CaptionPagePanel;

class SharingPanel : public QWidget {
    Q_OBJECT
  public:
    // Takes `pages` and `extra_languages` into its layout.
    SharingPanel(CaptionPagePanel* pages, QWidget* extra_languages, QWidget* parent = nullptr);

    // A broadcast's row goes under the audience page's rows, in the same box:
    // another way the captions leave this computer.
    void add_broadcast_row(QWidget* row);

  private:
    QVBoxLayout* broadcast_rows_ = nullptr;
};

}  // namespace norvale

#pragma once
// The control panel's extra caption languages: a check box per language, at
// most MAX_EXTRA_LANGS of them ticked. The caption language's own box stays
// off, as the overlay's translation already covers it.

#include <QGroupBox>
#include <vector>

#include "app/config.h"

class QCheckBox;

namespace norvale {

class ExtraLanguagesPanel : public QGroupBox {
    Q_OBJECT
  public:
    // Shares the owner's settings; `extra_target_langs` is the only field it writes.
    explicit ExtraLanguagesPanel(Settings& settings, QWidget* parent = nullptr);

    // Shows the setting against the current `target_lang`; call it again when
    // the caption language changes (a ticked box of that language goes off).
    void load();

  signals:
    // The setting changed; the owner saves.
    void changed();

  private:
    void on_toggled();
    void show_limits();

    Settings& settings_;
    // In the order of LANGUAGES, named "chk_lang_<code>".
    std::vector<QCheckBox*> chk_langs_;
};

}  // namespace norvale

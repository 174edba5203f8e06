#pragma once
// The control panel's settings fields, bound to `Settings` in one place:
// languages, recognizer and keys, the caption style and the pause. Shown from
// the settings, read back, and saved at once or once a burst of changes is over.

#include <QObject>
#include <QString>

#include "app/config.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QSlider;
class QSpinBox;
class QTimer;
class QWidget;

namespace norvale {

class ExtraLanguagesPanel;
class MicMonitor;

class SettingsForm : public QObject {
    Q_OBJECT
  public:
    // Live caption style changes save once, this long after the last one.
    static constexpr int SAVE_DELAY_MS = 300;

    // Reads the chosen microphone from `mic`.
    SettingsForm(Settings& settings, const MicMonitor& mic);
    ~SettingsForm() override;

    // The form's groups for the panel's layout; the microphone's row and bar
    // join the input group.
    // `beside_source`, when given, sits at the spoken language's right.
    QWidget* build_input(QWidget* mic_row, QWidget* level, QWidget* beside_source = nullptr);
    // The extra caption languages, for the sharing panel; after build_input.
    QWidget* build_extra_languages();
    QWidget* build_ai();
    QWidget* build_output();

    void load_into_ui();
    // The fields into the settings, not saved.
    void read_widgets();
    // The fields into the settings, saved.
    void read_from_ui();
    // A failed save is logged once per distinct failure; every caller goes on.
    void save();
    // Saves SAVE_DELAY_MS after the last call.
    void save_later();
    // Saves now if a save is waiting.
    void flush();
    void refresh_screens();
    // The fields a run reads, locked while one is under way.
    void enable_run_fields(bool on);

  signals:
    void log(const QString& line);
    // A field of the caption style changed (the overlay follows it live).
    void style_changed();
    // The user chose another recognizer (its glossary limit with it).
    void recognizer_changed();

  private:
    void connect_style();

    Settings& settings_;
    const MicMonitor& mic_;
    QString last_save_failure_;
    // A slider drag is one save, not one per tick; closing saves at once.
    QTimer* save_later_ = nullptr;

    QComboBox* cb_src_ = nullptr;
    QComboBox* cb_tgt_ = nullptr;
    ExtraLanguagesPanel* extra_langs_ = nullptr;
    QComboBox* cb_stt_ = nullptr;
    QLineEdit* ed_dg_ = nullptr;
    QLineEdit* ed_oa_ = nullptr;
    QLineEdit* ed_model_ = nullptr;
    QComboBox* cb_screen_ = nullptr;
    QComboBox* cb_pos_ = nullptr;
    QSpinBox* sp_font_ = nullptr;
    QSpinBox* sp_lines_ = nullptr;
    QSlider* sl_opacity_ = nullptr;
    QDoubleSpinBox* sp_clear_ = nullptr;
    QCheckBox* chk_src_ = nullptr;
    QDoubleSpinBox* sp_pause_ = nullptr;
};

}  // namespace norvale

#pragma once
// The subtitle dialog: pick a recorded session, correct its captions, tick
// target languages, see the price and start the paid generation.

#include <QDialog>
#include <QString>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "account/auth.h"
#include "subtitles/generate_worker.h"
#include "subtitles/sessions.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace norvale {

struct Settings;

// 5.9 s → "0:05", 3725.5 s → "1:02:05": whole seconds, hours only from one hour on.
QString format_clock(double seconds);

// Widgets carry their member names as object names (cb_session, tbl_captions,
// grp_langs, btn_selall, btn_selnone, chk_srt, chk_vtt, chk_txt, lbl_price,
// bar_progress, lbl_status, btn_generate), so tests and tools can find them.
// The ticked file formats start from the settings' `subtitle_formats` and are
// kept there when a generation starts.
class SubtitleDialog : public QDialog {
    Q_OBJECT
  public:
    // The control panel's call; it then runs the dialog modally.
    // `timing` is for tests.
    SubtitleDialog(QWidget* parent, Settings& settings, User user, GenerateTiming timing = {});
    ~SubtitleDialog() override;

    // Closing in any way stops a running job and saves the shown session's edits.
    void done(int result) override;

    // The listed sessions (working copies) and the current job, for tests.
    const std::vector<SessionRecord>& sessions() const { return sessions_; }
    GenerateWorker* job() const { return job_.get(); }

  private:
    void build_layout();
    void fill_sessions();
    void load_session();
    void update_price();
    void set_all_languages(bool checked);
    bool apply_edits();
    void generate();
    void set_busy(bool busy);
    void on_progress(int done, int total, const QString& message);
    void on_done(const QStringList& files);
    void on_failed(const QString& message);
    void warn(const QString& text);
    SessionRecord* current();
    std::vector<std::string> ticked_languages() const;
    SubtitleFormats ticked_formats() const;

    Settings& settings_;
    User user_;
    std::vector<SessionRecord> sessions_;  // only those whose start reads as a date-time
    std::vector<std::string> stamps_;      // output-file stamp of each session
    std::vector<std::pair<std::string, QCheckBox*>> lang_boxes_;  // code, box
    GenerateTiming timing_;
    Glossary glossary_;  // its terms are marked in the captions and go to the job
    std::unique_ptr<GenerateWorker> job_;

    QComboBox* cb_session = nullptr;
    QTableWidget* tbl_captions = nullptr;
    QGroupBox* grp_langs = nullptr;
    QGridLayout* grid_langs = nullptr;
    QPushButton* btn_selall = nullptr;
    QPushButton* btn_selnone = nullptr;
    QWidget* row_formats = nullptr;
    QCheckBox* chk_srt = nullptr;
    QCheckBox* chk_vtt = nullptr;
    QCheckBox* chk_txt = nullptr;
    QLabel* lbl_price = nullptr;
    QProgressBar* bar_progress = nullptr;
    QLabel* lbl_status = nullptr;
    QPushButton* btn_generate = nullptr;
};

}  // namespace norvale

#pragma once
// The panel's glossary: loaded from glossary.json when the panel opens, edited
// in its dialog, counted on its button against the limit of the recognizer a
// run would use, and handed to each run.

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "app/glossary.h"

class QPushButton;
class QWidget;

namespace norvale {

struct RunConfig;
struct Settings;

// The refusal of a run whose glossary is over its recognizer's limit, or nothing.
std::optional<QString> glossary_refusal(const RunConfig& config);

class GlossaryControl : public QObject {
    Q_OBJECT
  public:
    // Loads the glossary; what the load skipped is logged once the panel
    // listens (take_load_note).
    GlossaryControl(QWidget* window, Settings& settings);

    // "Glossary (12/100)": the panel's one glossary widget; its layout owns it.
    QPushButton* button() const { return btn_glossary_; }
    std::shared_ptr<const Glossary> glossary() const { return glossary_; }
    // The load's note for the log, once.
    std::optional<QString> take_load_note();

    // The count on the button, for the settings' recognizer as they are now.
    void refresh();
    void open();

  signals:
    void log(const QString& line);

  private:
    QWidget* window_;
    Settings& settings_;
    std::shared_ptr<const Glossary> glossary_;
    QString note_;  // what the load skipped, shown in the dialog too
    bool unreadable_ = false;
    std::optional<QString> pending_note_;
    QPushButton* btn_glossary_ = nullptr;
};

}  // namespace norvale

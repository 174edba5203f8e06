#pragma once
// The glossary editor: a table of terms with "keep as is" and a rendering per
// caption language, a pasted list of lines, CSV import and export, and the
// count against the recognizer's limit.

#include <QDialog>
#include <QString>
#include <string>
#include <vector>

#include "app/glossary.h"

class QLabel;
class QTableWidget;

namespace norvale {

// "Skipped 3 entries: 2 duplicates, 1 empty" and the renderings left out;
// empty when nothing was.
QString skipped_text(const GlossarySkips& skips);
// "12 of 100 terms, about 30 of 500 tokens" for the recognizer a run would use.
QString terms_count_text(const std::vector<std::string>& terms, const std::string& provider,
                         const std::string& model);

// Widgets carry their names as object names (tbl_terms, btn_add, btn_remove,
// btn_paste, btn_import, btn_export, lbl_count, lbl_status).
class GlossaryDialog : public QDialog {
    Q_OBJECT
  public:
    // `langs`: the caption languages to offer a column for (those the
    // glossary already uses are added); `paste_lang` takes the second column
    // of a pasted list or a CSV without header; `note` is shown first (what
    // the load skipped).
    GlossaryDialog(QWidget* parent, const Glossary& glossary, std::vector<std::string> langs,
                   std::string paste_lang, std::string provider, std::string model,
                   QString note = {});

    // The table as a glossary; rows without a term are left out.
    Glossary glossary(GlossarySkips* skips = nullptr) const;

    // The actions, for the buttons and for tests.
    void add_entries(const Glossary& more, const GlossarySkips& skipped);
    void paste_lines(const QString& text);
    bool import_csv(const QString& path);
    bool export_csv(const QString& path);

    void accept() override;

  private:
    void build(const QString& note);
    void add_row(const GlossaryEntry& entry);
    void update_count();
    void paste_clicked();
    void import_clicked();
    void export_clicked();

    std::vector<std::string> langs_;  // rendering columns, in LANGUAGES order
    std::string paste_lang_;
    std::string provider_;
    std::string model_;
    QTableWidget* tbl_terms = nullptr;
    QLabel* lbl_count = nullptr;
    QLabel* lbl_status = nullptr;
};

}  // namespace norvale

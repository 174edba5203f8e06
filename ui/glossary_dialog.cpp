/*
 * Edits a glossary in a table that is itself the only working copy: glossary() reads the rows back
 * whenever a count, a merge, an export or the final result needs them. Entries come in through
 * add_row(), called by the constructor, the Add button and add_entries(), which pasted lines and
 * CSV imports share once parsed. Edits, merges and removals end in update_count(). accept() closes
 * the dialog only when no entry would be skipped, and the caller then calls glossary() for the
 * result.
 */
#include "ui/glossary_dialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/fileio.h"
#include "app/languages.h"
#include "app/utf8.h"
#include "engine/stt_terms.h"
#include "ui/named.h"
#include "ui/texts.h"

namespace norvale {
namespace {

constexpr int TERM_COLUMN = 0;
constexpr int KEEP_COLUMN = 1;
// Language i of langs_ sits in column 2 + i; the header, add_row() and glossary() all rely on
// that.
constexpr int FIRST_LANG_COLUMN = 2;

std::string provider_name(const std::string& provider, const std::string& model) {
    return (provider == "openai" ? "OpenAI Realtime " : "Deepgram ") + model;
}

// A cell that has no item reads as empty text.
QString text_of(const QTableWidget* table, int row, int column) {
    const auto* item = table->item(row, column);
    return item ? item->text() : QString();
}

}  // namespace

// Reasons with a count of zero are left out, and the result is empty when nothing was skipped,
// which callers test for.
QString skipped_text(const GlossarySkips& s) {
    QStringList why;
    auto part = [&](std::size_t n, const char* key, std::size_t max = 0) {
        if (n > 0)
            why << tq(key,
                      {{"n", static_cast<long long>(n)}, {"max", static_cast<long long>(max)}});
    };
    part(s.duplicate, "gl.why.dup");
    part(s.empty, "gl.why.empty");
    part(s.too_long, "gl.why.long", MAX_TERM_CHARS);
    part(s.over_limit, "gl.why.over", MAX_GLOSSARY_ENTRIES);
    part(s.malformed, "gl.why.bad");
    QString out;
    if (s.entries() > 0)
        out = tq("gl.skipped", {{"n", static_cast<long long>(s.entries())},
                                {"why", why.join(", ").toStdString()}});
    // Counted apart from the entries, so this sentence may stand alone or follow the first one
    // after a space.
    if (s.renderings > 0) {
        if (!out.isEmpty()) out += ' ';
        out += tq("gl.renderings", {{"n", static_cast<long long>(s.renderings)}});
    }
    return out;
}

QString terms_count_text(const std::vector<std::string>& terms, const std::string& provider,
                         const std::string& model) {
    const auto count = count_terms(terms, provider, model);
    const auto name = provider_name(provider, model);
    // Zero tokens stands for no token limit, so the text then gives the terms alone.
    if (!count.limit.max_tokens)
        return tq("gl.tip.words", {{"provider", name},
                                   {"n", static_cast<long long>(count.terms)},
                                   {"max", static_cast<long long>(count.limit.max_terms)}});
    return tq("gl.tip", {{"provider", name},
                         {"n", static_cast<long long>(count.terms)},
                         {"max", static_cast<long long>(count.limit.max_terms)},
                         {"tok", static_cast<long long>(count.tokens)},
                         {"maxtok", static_cast<long long>(count.limit.max_tokens)}});
}

GlossaryDialog::GlossaryDialog(QWidget* parent, const Glossary& glossary,
                               std::vector<std::string> langs, std::string paste_lang,
                               std::string provider, std::string model, QString note)
    : QDialog(parent),
      paste_lang_(std::move(paste_lang)),
      provider_(std::move(provider)),
      model_(std::move(model)) {
    // Languages the glossary already has renderings in join the ones passed in. Without a column,
    // glossary() would not read those renderings back and a save would lose them.
    for (const auto& e : glossary.entries)
        for (const auto& [code, text] : e.renderings) langs.push_back(code);
    // Walking LANGUAGES gives a fixed column order and one column per language, however often its
    // code was pushed above.
    for (const auto& l : LANGUAGES)
        if (std::find(langs.begin(), langs.end(), l.code) != langs.end())
            langs_.emplace_back(l.code);
    // Needs langs_ complete, as it sets the number of columns. The rows are then added silently,
    // and the count is drawn once at the end.
    build(note);
    for (const auto& e : glossary.entries) add_row(e);
    update_count();
}

void GlossaryDialog::build(const QString& note) {
    setWindowTitle(tq("gl.title"));
    setMinimumSize(640, 480);
    auto* layout = new QVBoxLayout(this);
    auto* hint = new QLabel(tq("gl.hint"));
    hint->setWordWrap(true);
    hint->setStyleSheet("color:#666;");
    layout->addWidget(hint);

    tbl_terms = named(new QTableWidget(0, FIRST_LANG_COLUMN + static_cast<int>(langs_.size())),
                      "tbl_terms");
    QStringList headers{tq("gl.col.term"), tq("gl.col.keep")};
    for (const auto& code : langs_)
        headers << tq("gl.col.lang", {{"lang", std::string(language_name(code))}});
    tbl_terms->setHorizontalHeaderLabels(headers);
    tbl_terms->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Comes after the call for all the columns, which would otherwise override it.
    tbl_terms->horizontalHeader()->setSectionResizeMode(KEEP_COLUMN, QHeaderView::ResizeToContents);
    tbl_terms->verticalHeader()->setDefaultSectionSize(26);
    // Tab leaves the table for the buttons instead of going from cell to cell.
    tbl_terms->setTabKeyNavigation(false);
    // lbl_count is only made further down; the table has no rows yet, so nothing fires this before
    // then.
    connect(tbl_terms, &QTableWidget::itemChanged, this, [this] { update_count(); });
    layout->addWidget(tbl_terms, 1);

    auto* row = new QHBoxLayout;
    auto button = [&](const char* key, const char* name, auto slot) {
        auto* b = named(new QPushButton(tq(key)), name);
        connect(b, &QPushButton::clicked, this, slot);
        row->addWidget(b);
        return b;
    };
    button("gl.add", "btn_add", [this] {
        // The new row is the last one, and its term cell opens for typing at once. Its blank term
        // adds nothing to the count until it is filled in.
        add_row({});
        tbl_terms->setCurrentCell(tbl_terms->rowCount() - 1, TERM_COLUMN);
        tbl_terms->editItem(tbl_terms->item(tbl_terms->rowCount() - 1, TERM_COLUMN));
    });
    button("gl.remove", "btn_remove", [this] {
        QList<int> rows;
        for (const auto& range : tbl_terms->selectedRanges())
            for (int r = range.topRow(); r <= range.bottomRow(); ++r) rows << r;
        // Highest row first, as a removal moves the rows below it up: with rows 1 and 3 chosen,
        // taking 1 first would leave the other at 2.
        std::sort(rows.begin(), rows.end(), std::greater<>());
        for (int r : rows) tbl_terms->removeRow(r);
        // Removing a row sends no itemChanged, so the count is redrawn here.
        update_count();
    });
    button("gl.paste", "btn_paste", [this] { paste_clicked(); });
    row->addStretch();
    button("gl.import", "btn_import", [this] { import_clicked(); });
    button("gl.export", "btn_export", [this] { export_clicked(); });
    layout->addLayout(row);

    lbl_count = named(new QLabel, "lbl_count");
    layout->addWidget(lbl_count);
    lbl_status = named(new QLabel(note), "lbl_status");
    lbl_status->setWordWrap(true);
    // Keeps paths and error texts literal; by default a label may take them for rich text.
    lbl_status->setTextFormat(Qt::PlainText);
    layout->addWidget(lbl_status);

    auto* box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    // Save goes through the accept() below, which can refuse and keep the dialog open.
    connect(box, &QDialogButtonBox::accepted, this, &GlossaryDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &GlossaryDialog::reject);
    layout->addWidget(box);
}

void GlossaryDialog::add_row(const GlossaryEntry& entry) {
    // Each setItem would otherwise set off itemChanged and a recount of a half-filled row. So a
    // caller that adds filled entries has to call update_count() itself.
    const QSignalBlocker quiet(tbl_terms);
    const int r = tbl_terms->rowCount();
    tbl_terms->insertRow(r);
    tbl_terms->setItem(r, TERM_COLUMN, new QTableWidgetItem(qs(entry.term)));
    auto* keep = new QTableWidgetItem;
    // Without ItemIsEditable the cell takes a tick but no text.
    keep->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    keep->setCheckState(entry.keep ? Qt::Checked : Qt::Unchecked);
    tbl_terms->setItem(r, KEEP_COLUMN, keep);
    for (std::size_t i = 0; i < langs_.size(); ++i) {
        const auto it = entry.renderings.find(langs_[i]);
        tbl_terms->setItem(
            r, FIRST_LANG_COLUMN + static_cast<int>(i),
            new QTableWidgetItem(it == entry.renderings.end() ? QString() : qs(it->second)));
    }
}

Glossary GlossaryDialog::glossary(GlossarySkips* skips) const {
    Glossary out;
    GlossarySkips local;
    for (int r = 0; r < tbl_terms->rowCount(); ++r) {
        GlossaryEntry e;
        e.term = text_of(tbl_terms, r, TERM_COLUMN).toStdString();
        // A row with a blank term is left out without being counted as skipped, so a fresh row
        // nobody filled in does not stop accept().
        if (trim_space(e.term).empty()) continue;
        const auto* keep = tbl_terms->item(r, KEEP_COLUMN);
        e.keep = keep && keep->checkState() == Qt::Checked;
        for (std::size_t i = 0; i < langs_.size(); ++i) {
            const auto text =
                text_of(tbl_terms, r, FIRST_LANG_COLUMN + static_cast<int>(i)).toStdString();
            // A blank cell means no rendering, so its language gets no key in the map.
            if (!trim_space(text).empty()) e.renderings[langs_[i]] = text;
        }
        out.add(std::move(e), local);
    }
    // Replaces the caller's counts; it does not add to them.
    if (skips) *skips = local;
    return out;
}

void GlossaryDialog::add_entries(const Glossary& more, const GlossarySkips& skipped) {
    // Checked against what the table holds already, so a second import adds nothing twice.
    GlossarySkips skips = skipped;
    // Grows with each accepted entry, so repeats within `more` are caught as well as repeats of
    // table rows. With three entries, one of them already in the table, two rows are added and the
    // status tells of one duplicate, on top of what the parser skipped.
    Glossary merged = glossary();
    std::size_t added = 0;
    for (const auto& e : more.entries) {
        if (!merged.add(e, skips)) continue;
        // Shows the entry as add() stored it, not as it came in.
        add_row(merged.entries.back());
        ++added;
    }
    QString status = tq("gl.added", {{"n", static_cast<long long>(added)}});
    if (const auto why = skipped_text(skips); !why.isEmpty()) status += ' ' + why;
    lbl_status->setText(status);
    update_count();
}

void GlossaryDialog::paste_lines(const QString& text) {
    const auto load = glossary_from_lines(text.toStdString(), paste_lang_);
    add_entries(load.glossary, load.skipped);
}

bool GlossaryDialog::import_csv(const QString& path) {
    const auto text = read_file(path.toStdString());
    // An unreadable file and one over the size limit get the same message, and the table stays as
    // it was.
    if (!text || text->size() > MAX_GLOSSARY_BYTES) {
        lbl_status->setText(tq("gl.err.read", {{"path", path.toStdString()}}));
        return false;
    }
    const auto load = glossary_from_csv(*text, paste_lang_);
    add_entries(load.glossary, load.skipped);
    return true;
}

bool GlossaryDialog::export_csv(const QString& path) {
    // Takes the table as it stands, saved or not. The number reported is that of the entries
    // written, so rows with a blank term are not in it.
    const Glossary g = glossary();
    try {
        // Spreadsheets want CRLF and the BOM exactly as written.
        write_file_atomic(path.toStdString(), glossary_csv(g));
    } catch (const FileError& e) {
        lbl_status->setText(tq("gl.err.save", {{"e", std::string(e.what())}}));
        return false;
    }
    lbl_status->setText(tq("gl.exported", {{"n", static_cast<long long>(g.entries.size())},
                                           {"path", path.toStdString()}}));
    return true;
}

void GlossaryDialog::paste_clicked() {
    QDialog ask(this);
    ask.setWindowTitle(tq("gl.paste"));
    auto* layout = new QVBoxLayout(&ask);
    auto* hint =
        new QLabel(tq("gl.paste.hint", {{"lang", std::string(language_name(paste_lang_))}}));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* edit = named(new QPlainTextEdit, "ed_paste");
    layout->addWidget(edit);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(box, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
    layout->addWidget(box);
    ask.resize(420, 320);
    // `edit` belongs to `ask` through the layout, so its text has to be read before `ask` goes out
    // of scope.
    if (ask.exec() == QDialog::Accepted) paste_lines(edit->toPlainText());
}

void GlossaryDialog::import_clicked() {
    const auto path = QFileDialog::getOpenFileName(this, tq("gl.import"), {}, tq("gl.csv.filter"));
    // An empty path means the file dialog was cancelled.
    if (!path.isEmpty()) import_csv(path);
}

void GlossaryDialog::export_clicked() {
    auto path =
        QFileDialog::getSaveFileName(this, tq("gl.export"), "glossary.csv", tq("gl.csv.filter"));
    if (path.isEmpty()) return;
    // Case is ignored: "terms.CSV" stays as it is, while "terms" becomes "terms.csv".
    if (!path.endsWith(".csv", Qt::CaseInsensitive)) path += ".csv";
    export_csv(path);
}

void GlossaryDialog::update_count() {
    // Rebuilt from the whole table on each change, so the count covers what glossary() would
    // return and not the raw number of rows.
    const Glossary g = glossary();
    const auto terms = g.terms();
    const bool over = count_terms(terms, provider_, model_).over();
    lbl_count->setText(
        tq("gl.count", {{"n", static_cast<long long>(terms.size())},
                        {"limit", terms_count_text(terms, provider_, model_).toStdString()}}));
    // Red is only a notice: accept() does not look at the recognizer's limit, and
    // glossary_refusal() reports it for a run.
    lbl_count->setStyleSheet(over ? "color:#c62828; font-weight:bold;" : "");
}

void GlossaryDialog::accept() {
    GlossarySkips skips;
    // A trial read, done only for its counts; the glossary it returns is dropped.
    glossary(&skips);
    if (skips.entries() > 0) {
        lbl_status->setText(tq("gl.err.fix", {{"why", skipped_text(skips).toStdString()}}));
        // Returning without QDialog::accept() keeps the dialog open, with the rows still there to
        // correct.
        return;
    }
    QDialog::accept();
}

}  // namespace norvale

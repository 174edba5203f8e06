// The floor for the start-up benchmark: a bare Qt window with a label, a combo
// box, a button and a text view, started and measured like the real program.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Bare Qt window");
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel("A label"));
    auto* box = new QComboBox;
    box->addItem("An item");
    layout->addWidget(box);
    layout->addWidget(new QPushButton("A button"));
    layout->addWidget(new QTextEdit);
    window.show();
    return app.exec();
}

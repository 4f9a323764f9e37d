// One executable for the folder picker's and the donation dialog's tests.

#include <QApplication>

int runDialogsPickerTests(int argc, char** argv);
int runDialogsDonationTests(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int failures = 0;
    failures += runDialogsPickerTests(argc, argv);
    failures += runDialogsDonationTests(argc, argv);
    return failures == 0 ? 0 : 1;
}

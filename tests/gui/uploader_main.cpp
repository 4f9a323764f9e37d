// One executable for the uploader window's tests: each file contributes one test object.

#include <QApplication>

int runUploaderReadingTests(int argc, char** argv);
int runUploaderLookupTests(int argc, char** argv);
int runUploaderPagesTests(int argc, char** argv);
int runUploaderBatchTests(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int failures = 0;
    failures += runUploaderReadingTests(argc, argv);
    failures += runUploaderLookupTests(argc, argv);
    failures += runUploaderPagesTests(argc, argv);
    failures += runUploaderBatchTests(argc, argv);
    return failures == 0 ? 0 : 1;
}

// One executable for the merge tests: each file contributes one test object.

#include <QApplication>

int runMergeStartTests(int argc, char** argv);
int runMergeQueueTests(int argc, char** argv);
int runMergeDownloadTests(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int failures = 0;
    failures += runMergeStartTests(argc, argv);
    failures += runMergeQueueTests(argc, argv);
    failures += runMergeDownloadTests(argc, argv);
    return failures == 0 ? 0 : 1;
}

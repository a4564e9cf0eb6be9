#pragma once

#include <QObject>

// The bare view controller of the test play; it accepts every orientation.
class KVRTestPlayVC : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    static bool shouldAutorotateToInterfaceOrientation(int) { return true; }
};

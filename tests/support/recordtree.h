// Checks of a record's tree that tests of the readers share.
#pragma once

#include "hintent.h"

namespace zuvotest
{

// The path of the first child, at any depth, whose parent is not the record it is stored in
// (empty when there is none): a reader hands on children it built, and each must name its
// real parent.
inline QString misparentedChild(const CHIntent& record, const QString& path = QString())
{
    for (const QString& name : record.getMemberNames()) {
        const QVariant& v = *record.findMember(name);
        HIntentList children;
        if (v.userType() == HMemberType::hIntent())
            children.append(v.value<HSharedPtr>());
        else if (v.userType() == HMemberType::hIntentList())
            children = v.value<HIntentList>();
        for (int i = 0; i < children.size(); ++i) {
            const QString at = QStringLiteral("%1/%2[%3]").arg(path, name).arg(i);
            if (!children.at(i))
                continue;
            if (children.at(i)->getParent() != &record)
                return at;
            const QString deeper = misparentedChild(*children.at(i), at);
            if (!deeper.isEmpty())
                return deeper;
        }
    }
    return QString();
}

} // namespace zuvotest

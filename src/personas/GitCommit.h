#pragma once
// One commit that touched a persona file, as the personas folder's git history lists it.
#include <QHashFunctions>
#include <QString>

struct GitCommit {
  QString id;       // abbreviated hash as git prints it; the record's identity in lists
  QString date;     // author date, year-month-day
  QString subject;  // the commit's subject line

  bool operator==(const GitCommit&) const = default;
};

inline size_t qHash(const GitCommit& commit, size_t seed = 0) noexcept {
  return qHashMulti(seed, commit.id, commit.date, commit.subject);
}

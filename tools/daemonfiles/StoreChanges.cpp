#include "StoreChanges.h"

#include <set>

namespace DaemonFiles
{
namespace
{
const char* const kStayAsTheyAre = "; it and its journals stay as they are";
} // namespace

StoreChanges::StoreChanges(const Folder& dir, MovedAside& aside, const Rebuild::Setting& setting)
    : _dir(dir), _aside(aside), _setting(setting)
{
}

StoreChanges::~StoreChanges()
{
    // Nothing prepared outlives the start unmade.
    _built.clear();
}

const Folder& StoreChanges::keep(Folder&& folder)
{
    _folders.push_back(std::move(folder));
    return _folders.back();
}

void StoreChanges::rebuild(const Rebuild::Old& old, const KovoDbFiles::Form& form)
{
    _queued.emplace_back(old, form);
}

void StoreChanges::act(std::function<bool(QByteArray*)> change)
{
    _acts.push_back(std::move(change));
}

void StoreChanges::onRefusal(std::function<void()> giveBack)
{
    _giveBacks.push_back(std::move(giveBack));
}

bool StoreChanges::refuse(const QByteArray& line)
{
    if (_refusal.isEmpty())
        _refusal = line;
    return false;
}

QByteArray StoreChanges::cannotTakeBack(const Rebuild::Old& old) const
{
    return "cannot take back " + old.folder->pathOf(old.name) + " from uid " + QByteArray::number(old.status.st_uid);
}

QByteArray StoreChanges::heldBy(const std::vector<Holder>& holders) const
{
    QList<QByteArray> named;
    for (const Holder& holder : holders) {
        const QByteArray said = describe(holder, _setting.install);
        if (!named.contains(said))
            named << said;
    }
    return "it is held open by " + named.join("; and by ") + ", then start again";
}

QByteArray StoreChanges::firstHeld(const std::vector<const Rebuild::Old*>& olds, const std::set<pid_t>& readers) const
{
    std::vector<FileId> files;
    std::vector<size_t> of;
    for (size_t i = 0; i < olds.size(); ++i) {
        for (const FileId& file : olds[i]->files()) {
            files.push_back(file);
            of.push_back(i);
        }
    }
    const std::vector<std::vector<Holder>> holders = holdersOf(files, readers);
    for (size_t f = 0; f < files.size(); ++f) {
        if (holders[f].empty())
            continue;
        // Every holder of that database and its journals.
        std::vector<Holder> all;
        for (size_t g = 0; g < files.size(); ++g)
            if (of[g] == of[f])
                all.insert(all.end(), holders[g].begin(), holders[g].end());
        return cannotTakeBack(*olds[of[f]]) + ": " + heldBy(all) + kStayAsTheyAre;
    }
    return QByteArray();
}

bool StoreChanges::prepare()
{
    if (refused())
        return false;
    // None is read while another process holds it: one look at them all.
    std::vector<const Rebuild::Old*> olds;
    for (const auto& queued : _queued)
        olds.push_back(&queued.first);
    const QByteArray held = firstHeld(olds, {});
    if (!held.isEmpty()) {
        _queued.clear();
        return refuse(held);
    }
    std::vector<std::pair<Rebuild::Old, KovoDbFiles::Form>> queued;
    queued.swap(_queued);
    for (const auto& [old, form] : queued) {
        auto rebuild = std::make_unique<Rebuild>(old, _dir, form, _setting);
        switch (rebuild->prepare()) {
        case Rebuild::Built:
            _built.push_back(std::move(rebuild));
            break;
        case Rebuild::NoDatabase: {
            // Moved aside whole, with its journals, and named; the daemons
            // make it anew.
            _noDatabases << qMakePair(old.at, rebuild->why());
            const Rebuild::Old file = old;
            act([this, file](QByteArray* problem) {
                if (!_aside.move(*file.folder, file.name, file.at, true, problem))
                    return false;
                for (const auto& journal : file.journals)
                    if (!_aside.move(*file.folder, file.name + journal.first, file.at + journal.first, false, problem))
                        return false;
                for (const auto& beside : file.besides)
                    if (!_aside.move(*file.folder, file.name + beside.first, file.at + beside.first, false, problem))
                        return false;
                return true;
            });
            break;
        }
        case Rebuild::Refused:
            // Whatever else there is to read would be read in vain.
            return refuse(cannotTakeBack(old) + ": " + rebuild->why() + kStayAsTheyAre);
        }
    }
    return true;
}

bool StoreChanges::make()
{
    if (refused()) {
        drop();
        return false;
    }
    // Just before the exchanges, and once more after them under the readers'
    // locks: whatever opened an old file in between is taken back with it.
    std::vector<const Rebuild::Old*> olds;
    std::set<pid_t> readers;
    for (const std::unique_ptr<Rebuild>& rebuild : _built) {
        olds.push_back(&rebuild->old());
        readers.insert(rebuild->reader());
    }
    QByteArray held = firstHeld(olds, readers);
    if (!held.isEmpty()) {
        refuse(held);
        drop();
        return false;
    }
    size_t put = 0;
    for (; put < _built.size(); ++put) {
        QByteArray problem;
        if (!_built[put]->put(_aside, &problem)) {
            refuse(cannotTakeBack(_built[put]->old()) + ": " + problem + kStayAsTheyAre);
            break;
        }
    }
    if (!refused()) {
        held = firstHeld(olds, readers);
        if (!held.isEmpty())
            refuse(held);
    }
    if (refused()) {
        while (put-- > 0)
            _built[put]->undo(_aside);
        drop();
        return false;
    }
    for (const std::unique_ptr<Rebuild>& rebuild : _built) {
        QByteArray problem;
        if (!rebuild->finish(_aside, &problem))
            refuse(problem);
        _replaced << Replaced{rebuild->old().at, rebuild->leftInOld()};
    }
    _built.clear();
    _giveBacks.clear();
    std::vector<std::function<bool(QByteArray*)>> acts;
    acts.swap(_acts);
    // A refusal comes after every change is made.
    for (const auto& change : acts) {
        QByteArray problem;
        if (!change(&problem))
            refuse(problem);
    }
    return !refused();
}

void StoreChanges::drop()
{
    _queued.clear();
    _built.clear();
    _acts.clear();
    for (auto giveBack = _giveBacks.rbegin(); giveBack != _giveBacks.rend(); ++giveBack)
        (*giveBack)();
    _giveBacks.clear();
}
} // namespace DaemonFiles

#ifndef KDPACKAGEOPERATIONS_H
#define KDPACKAGEOPERATIONS_H

#include "KDLibraryOperations.h"
#include "KDPluginOperations.h"
#include "KDWrappedOperations.h"

#include <memory>

/// The engine operations of library and plugin packages: the task types
/// that name such a package, ENABLE, DISABLE, the default version of a
/// library and the default packages at start-up. Everything about an
/// application (and any other work) goes to the operations it wraps.
class KDPackageOperations : public KDWrappedOperations
{
public:
    /// Without `applications`, their tasks get the base's clear failure.
    explicit KDPackageOperations(std::unique_ptr<KDEngineOperations> applications = nullptr);

    void deploy(KDeplTask& task, KDbConnectionPtr connection) override;
    void redeploy(KDeplTask& task, KDbConnectionPtr connection) override;
    void upgrade(KDeplTask& task, KDbConnectionPtr connection) override;
    void remove(KDeplTask& task, KDbConnectionPtr connection) override;
    void enablePlugin(KDeplTask& task, KDbConnectionPtr connection) override;
    void disablePlugin(KDeplTask& task, KDbConnectionPtr connection) override;
    bool defaultLibVersionUpdated(KDbConnectionPtr connection, int libVersionId) override;
    void deployDefaultLibraries(KDbConnectionPtr connection) override;
    void deployDefaultPlugins(KDbConnectionPtr connection) override;

    KDLibraryOperations& libraries() { return _libraries; }
    KDPluginOperations& plugins() { return _plugins; }

private:
    KDLibraryOperations _libraries;
    KDPluginOperations _plugins;
};

#endif // KDPACKAGEOPERATIONS_H

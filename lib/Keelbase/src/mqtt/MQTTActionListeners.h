/*
 * Declares one action-listener class per kind of transport request: connect, disconnect,
 * subscribe, unsubscribe and publish. Each class holds a reference to the MQTTConnection that it
 * reports through, and overrides on_success and on_failure, which the transport calls when a
 * request completes. The virtual base lets a single class derive from several of these listeners
 * while sharing one iaction_listener subobject.
 */
#pragma once

#include <mqtt/iaction_listener.h>

// A forward declaration is enough here, because the listeners hold only references; the full type
// is needed only where report is called.
class MQTTConnection;

// The outcomes of the transport's requests. Each belongs to one connection
// object and reports through it, so that the outcome of a request made on a
// replaced connection object is dropped.

class MQTTConnectListener : public virtual mqtt::iaction_listener
{
public:
    // Holds the reference but does not own the object: the connection object must stay alive until
    // every request using this listener has completed.
    explicit MQTTConnectListener(MQTTConnection& connection) : connection(connection) {}
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

private:
    // Bound at construction and never reseated, so a listener always reports to the same
    // connection object.
    MQTTConnection& connection;
};

class MQTTDisconnectListener : public virtual mqtt::iaction_listener
{
public:
    explicit MQTTDisconnectListener(MQTTConnection& connection) : connection(connection) {}
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

private:
    MQTTConnection& connection;
};

class MQTTSubscribeListener : public virtual mqtt::iaction_listener
{
public:
    explicit MQTTSubscribeListener(MQTTConnection& connection) : connection(connection) {}
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

private:
    MQTTConnection& connection;
};

class MQTTUnSubscribeListener : public virtual mqtt::iaction_listener
{
public:
    explicit MQTTUnSubscribeListener(MQTTConnection& connection) : connection(connection) {}
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

private:
    MQTTConnection& connection;
};

class MQTTPublishListener : public virtual mqtt::iaction_listener
{
public:
    explicit MQTTPublishListener(MQTTConnection& connection) : connection(connection) {}
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

private:
    MQTTConnection& connection;
};

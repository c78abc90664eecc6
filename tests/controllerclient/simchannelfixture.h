// A fixture holding one command channel to the controller stand-in: the stand-in started, the
// channel module up and a channel open for each test.
#pragma once

#include "nexo.h"
#include "sandboxtest.h"
#include "vexasim.h"
#include "zarkcommands.h"

#include <gtest/gtest.h>

class SimChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_VEXASIM();
        ASSERT_TRUE(sim.start(profile())) << sim.error().toStdString();
        ASSERT_EQ(NexoInitialize(nullptr), 0);
        m_started = true;
        holder.Open(0);
        ASSERT_EQ(holder.lastError, 0);
        ASSERT_TRUE(sim.clearPacketsOnceClosed());
    }
    void TearDown() override
    {
        if (!m_started)
            return;
        holder.Close();
        NexoTerminate();
    }
    // The stand-in's profile: by default a secured generation-5 controller.
    virtual QStringList profile() const { return QStringList(); }
    void set(const QString& key, long value) { set(key, QString::number(value)); }
    void set(const QString& key, const QString& value)
    {
        ASSERT_EQ(sim.control("set " + key + " " + value), "ok");
    }

    zuvotest::VexaSim sim;
    Vexa::Channel holder;

private:
    bool m_started = false;
};

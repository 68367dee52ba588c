"""Drives a simulated hand through the zorel module: open its port, read what it is and how
its fingers stand, move the fingers and read where they went, and close it again."""

import asyncio

import do_vereva_riv
from hand_sim import SimulatedHand

zorel = do_vereva_riv.zorel


async def tour(port):
    client = await zorel.modbus_open(port, zorel.Baudrate.Baud115200, 1)
    info = await client.get_device_info(1)
    print("device:", info.description)
    print("finger positions:", await client.get_finger_positions(1))
    status = await client.get_motor_status(1)
    print("motor status:", status.description)
    print("hand open:", status.is_opened, " hand closed:", status.is_closed)

    # One position per finger, Thumb first; then one finger on its own.
    await client.set_finger_positions(1, [20, 20, 90, 90, 90, 90])
    print("after set_finger_positions:", await client.get_finger_positions(1))
    await client.set_finger_position(1, zorel.FingerId.Index, 30)
    print("after set_finger_position(Index, 30):", await client.get_finger_positions(1))
    await zorel.modbus_close(client)


def main():
    with SimulatedHand() as hand:
        asyncio.run(tour(hand.path))


if __name__ == "__main__":
    main()

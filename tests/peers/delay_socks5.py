#!/usr/bin/python3
"""A SOCKS5 proxy on 127.0.0.1 that makes a distant link: every byte it
relays goes on DELAY_MS later than it came, in each direction, on every
connection a client opens through it (an FTP client's control and data
connections alike). No authentication; CONNECT to 127.0.0.1 only.

usage: delay_socks5.py DELAY_MS
Prints its port on a line of its own, then serves until stopped."""
import asyncio
import socket
import struct
import sys

delay = float(sys.argv[1]) / 1000


async def pump(reader, writer):
    """Relays reader to writer, each piece DELAY_MS after it came; the end
    of the stream follows the last piece as late."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def take():
        while True:
            try:
                data = await reader.read(65536)
            except (ConnectionError, OSError):
                data = b""
            await queue.put((loop.time() + delay, data))
            if not data:
                return

    taker = asyncio.ensure_future(take())
    try:
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        taker.cancel()


def nodelay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def client(reader, writer):
    nodelay(writer)
    try:
        head = await reader.readexactly(2)
        await reader.readexactly(head[1])
        writer.write(b"\x05\x00")
        ver, cmd, _, atyp = await reader.readexactly(4)
        if atyp == 1:
            host = socket.inet_ntoa(await reader.readexactly(4))
        elif atyp == 3:
            host = (await reader.readexactly((await reader.readexactly(1))[0])).decode()
        else:
            host = ""
        port = struct.unpack(">H", await reader.readexactly(2))[0]
        if ver != 5 or cmd != 1 or host not in ("127.0.0.1", "localhost"):
            writer.write(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00")
            writer.close()
            return
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", port)
        nodelay(up_writer)
        writer.write(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, OSError):
        writer.close()
        return
    await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))
    for w in (writer, up_writer):
        w.close()


async def main():
    server = await asyncio.start_server(client, "127.0.0.1", 0, backlog=64)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())

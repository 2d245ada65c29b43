"""The assistant's web application: the bridge's webhooks plus a health check.

Run with ``mirevo serve`` or ``uvicorn mirevo.app:app``.
"""

from __future__ import annotations

from fastapi import FastAPI


def create_app() -> FastAPI:
    from mirevo.routes.inbound_hooks import router

    app = FastAPI(title="mirevo")
    app.include_router(router)

    @app.get("/health")
    async def health() -> dict[str, str]:
        return {"status": "ok"}

    return app


app = create_app()

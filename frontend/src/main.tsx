import "./early";
import "./ui/styles.css";
import { boot } from "./app/boot";
import { paintStaticRoot, STATIC_ROOT_FRAGMENT } from "./app/staticRoot";

if (location.hash === STATIC_ROOT_FRAGMENT) paintStaticRoot();
else void boot();

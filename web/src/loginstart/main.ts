import { showPage } from "../page";

showPage("loginstart");
